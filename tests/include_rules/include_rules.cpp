#include "include_rules.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <regex>
#include <set>
#include <string_view>

namespace fs = std::filesystem;

namespace layout {

const std::vector<std::string> kDeliverables = {"driver", "asio",  "dspengine", "coreif",
                                                "controlpanel", "service", "setup"};

namespace {

// The umbrella headers, each in its platform layer's include folder.
constexpr std::array<std::string_view, 3> kUmbrellas = {"platform/win32/include/windows.h",
                                                        "platform/kernel/include/wdm.h",
                                                        "platform/portcls/include/portcls.h"};
constexpr std::string_view kAsioInterface = "asiosdk/asio.h";
constexpr std::string_view kGuiLibrary = "ui/";

constexpr std::array<std::string_view, 26> kPosixHeaders = {
    "unistd.h",  "pthread.h", "fcntl.h",   "dlfcn.h",   "signal.h",  "csignal",  "poll.h",
    "dirent.h",  "termios.h", "semaphore.h", "spawn.h", "sched.h",   "pwd.h",    "grp.h",
    "syslog.h",  "glob.h",    "fnmatch.h", "wordexp.h", "utime.h",   "ucontext.h", "aio.h",
    "mqueue.h",  "netdb.h",   "libgen.h",  "execinfo.h", "link.h"};
constexpr std::array<std::string_view, 6> kPosixFolders = {"sys/", "netinet/", "arpa/", "linux/", "asm/", "bits/"};

bool is_posix(const std::string& h) {
    if (std::find(kPosixHeaders.begin(), kPosixHeaders.end(), h) != kPosixHeaders.end()) return true;
    return std::any_of(kPosixFolders.begin(), kPosixFolders.end(),
                       [&](std::string_view f) { return h.starts_with(f); });
}

bool is_source(const fs::path& p) {
    const auto e = p.extension();
    return e == ".h" || e == ".hpp" || e == ".cpp" || e == ".c";
}

const std::regex& include_line() {
    static const std::regex r(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
    return r;
}

// The include folders of the platform layer and of the simulated PC.
std::vector<fs::path> stand_in_include_dirs(const fs::path& root) {
    std::vector<fs::path> dirs;
    for (const char* top : {"platform", "sim", "tools"}) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root / top, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_directory() && it->path().filename() == "include") {
                dirs.push_back(it->path());
                it.disable_recursion_pending();
            }
    }
    return dirs;
}

// The umbrellas by the names deliverables include them, and the headers
// they include by name.
std::set<std::string> public_headers(const fs::path& root) {
    std::set<std::string> names;
    for (std::string_view u : kUmbrellas) {
        const fs::path file = root / u;
        names.insert(file.filename().string());
        std::ifstream in(file);
        std::smatch m;
        for (std::string line; std::getline(in, line);)
            if (std::regex_search(line, m, include_line())) names.insert(m[2]);
    }
    names.insert(std::string(kAsioInterface));
    return names;
}

}  // namespace

std::vector<IncludeViolation> find_include_violations(const fs::path& root) {
    const std::vector<fs::path> stand_in = stand_in_include_dirs(root);
    const std::set<std::string> allowed = public_headers(root);
    auto is_stand_in = [&](const std::string& h) {
        return std::any_of(stand_in.begin(), stand_in.end(), [&](const fs::path& d) { return fs::exists(d / h); });
    };
    std::vector<IncludeViolation> found;
    for (const std::string& d : kDeliverables) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root / d, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_directory() && it->path().filename() == "tests") {
                it.disable_recursion_pending();
                continue;
            }
            if (!it->is_regular_file() || !is_source(it->path())) continue;
            std::ifstream in(it->path());
            int n = 0;
            std::smatch m;
            for (std::string line; std::getline(in, line);) {
                ++n;
                if (!std::regex_search(line, m, include_line())) continue;
                const std::string h = m[2];
                std::string reason;
                if (is_posix(h))
                    reason = "POSIX header";
                else if (!allowed.contains(h) && !h.starts_with(kGuiLibrary) && is_stand_in(h))
                    reason = "stand-in header";
                if (!reason.empty())
                    found.push_back({fs::relative(it->path(), root).generic_string(), n, h, reason});
            }
        }
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return std::tie(a.file, a.line) < std::tie(b.file, b.line); });
    return found;
}

std::string describe(const IncludeViolation& v) {
    return v.file + ":" + std::to_string(v.line) + ": " + v.header + " (" + v.reason + ")";
}

}  // namespace layout
