// cmd: the command interpreter of the simulated PC.
//
// It reads command lines from its standard input and, as the system's
// interpreter does when its input is not a console, writes the prompt, the
// line as read and, after the command's output, an empty line before the
// next prompt. Text goes out in the active code page (OEM 850 at start,
// "chcp" changes it); input lines are read in it too.
//
// Built-ins: "prompt" (with $P $G $L $B $Q $S $_ $$ $A $C $F $E $N), "chcp",
// "echo" (text, "on", "off", "."), "exit" [/b] [code]. %NAME% is replaced by
// the environment variable or the dynamic ERRORLEVEL and CD before a line
// runs; an unknown name stays as written. Any other command runs as a
// program with the line as its command line; its exit code becomes the
// error level.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/text.h"
#include "win32/folders.h"
#include "win32/nls.h"
#include "win32/process.h"
#include "win32/version.h"

namespace {

unsigned g_codepage = GetOEMCP();  // the console's code page
DWORD g_errorlevel = 0;
bool g_echo = true;
std::u16string g_prompt = u"$P$G";

void write_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void out(std::u16string_view text) { write_fd(1, base::to_codepage(text, g_codepage)); }
void err(std::u16string_view text) { write_fd(2, base::to_codepage(text, g_codepage)); }

// One line of input without its CR LF; false at the end of the input.
bool read_line(std::string& line) {
    static std::string buffer;
    static bool eof = false;
    for (;;) {
        const size_t lf = buffer.find('\n');
        if (lf != std::string::npos) {
            line = buffer.substr(0, lf);
            buffer.erase(0, lf + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        if (eof) {
            if (buffer.empty()) return false;
            line.swap(buffer);
            buffer.clear();
            return true;
        }
        char chunk[4096];
        const ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            eof = true;
        else
            buffer.append(chunk, static_cast<size_t>(n));
    }
}

std::u16string lower(std::u16string_view s) {
    std::u16string r(s);
    for (auto& c : r)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return r;
}

bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string trim(std::u16string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    return std::u16string(s.substr(b, e - b));
}

std::u16string number(DWORD v) { return base::to_u16(std::to_string(v)); }

std::u16string current_directory() {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return u"C:\\";
    if (auto w = win32::windows_path(cwd)) return *w;
    return base::to_u16(cwd.string());
}

std::u16string expand_prompt(std::u16string_view p) {
    std::u16string r;
    for (size_t i = 0; i < p.size(); ++i) {
        if (p[i] != u'$' || i + 1 == p.size()) {
            r.push_back(p[i]);
            continue;
        }
        switch (p[++i]) {
            case u'P': case u'p': r += current_directory(); break;
            case u'G': case u'g': r += u'>'; break;
            case u'L': case u'l': r += u'<'; break;
            case u'B': case u'b': r += u'|'; break;
            case u'Q': case u'q': r += u'='; break;
            case u'S': case u's': r += u' '; break;
            case u'A': case u'a': r += u'&'; break;
            case u'C': case u'c': r += u'('; break;
            case u'F': case u'f': r += u')'; break;
            case u'E': case u'e': r += u'\x1B'; break;
            case u'$': r += u'$'; break;
            case u'_': r += u"\r\n"; break;
            case u'N': case u'n': r += current_directory().substr(0, 1); break;
            default: break;  // unknown codes print nothing
        }
    }
    return r;
}

std::u16string variable(std::u16string_view name, bool& found) {
    const std::u16string n(name);
    DWORD size = GetEnvironmentVariableW(n.c_str(), nullptr, 0);
    if (size || GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
        std::u16string v(size, u'\0');
        v.resize(size ? GetEnvironmentVariableW(n.c_str(), v.data(), size) : 0);
        found = true;
        return v;
    }
    found = true;
    if (base::iequals(name, u"ERRORLEVEL")) return number(g_errorlevel);
    if (base::iequals(name, u"CD")) return current_directory();
    found = false;
    return {};
}

// %NAME% expansion as on the interactive command line.
std::u16string expand(std::u16string_view line) {
    std::u16string r;
    size_t i = 0;
    while (i < line.size()) {
        const size_t a = line.find(u'%', i);
        if (a == std::u16string_view::npos) break;
        const size_t b = line.find(u'%', a + 1);
        if (b == std::u16string_view::npos) break;
        r.append(line.substr(i, a - i));
        bool found = false;
        const std::u16string v = b > a + 1 ? variable(line.substr(a + 1, b - a - 1), found) : std::u16string();
        r += found ? v : std::u16string(line.substr(a, b - a + 1));
        i = b + 1;
    }
    r.append(line.substr(i));
    return r;
}

// The command word's length when line starts with word followed by the end
// or one of delims.
bool starts_command(std::u16string_view line, std::u16string_view word, std::u16string_view delims) {
    return line.size() >= word.size() && lower(line.substr(0, word.size())) == word &&
           (line.size() == word.size() || delims.find(line[word.size()]) != std::u16string_view::npos);
}

void do_echo(std::u16string_view line) {
    const std::u16string rest = line.size() > 4 ? std::u16string(line.substr(5)) : std::u16string();
    const std::u16string arg = lower(trim(rest));
    if (line.size() == 4 || (is_blank(line[4]) && arg.empty())) {
        out(g_echo ? u"ECHO is on.\r\n" : u"ECHO is off.\r\n");
    } else if (is_blank(line[4]) && (arg == u"on" || arg == u"off")) {
        g_echo = arg == u"on";
    } else {
        out(rest + u"\r\n");
    }
}

void do_chcp(std::u16string_view line) {
    const std::u16string arg = trim(line.substr(4));
    if (arg.empty()) {
        out(u"Active code page: " + number(g_codepage) + u"\r\n");
        g_errorlevel = 0;
        return;
    }
    unsigned long cp = 0;
    bool digits = arg.size() <= 9;
    for (char16_t c : arg) {
        if (c < u'0' || c > u'9') digits = false;
        else cp = cp * 10 + (c - u'0');
    }
    if (!digits) {
        err(u"Parameter format not correct - " + arg + u"\r\n");
        g_errorlevel = 1;
    } else if (cp > 0xFFFF || !IsValidCodePage(static_cast<UINT>(cp))) {
        err(u"Invalid code page\r\n");
        g_errorlevel = 1;
    } else {
        g_codepage = static_cast<unsigned>(cp);
        out(u"Active code page: " + number(g_codepage) + u"\r\n");
        g_errorlevel = 0;
    }
}

[[noreturn]] void do_exit(std::u16string_view line) {
    std::u16string arg = trim(line.substr(4));
    if (lower(arg.substr(0, 2)) == u"/b" && (arg.size() == 2 || is_blank(arg[2]))) arg = trim(arg.substr(2));
    DWORD code = g_errorlevel;
    if (!arg.empty()) {
        const std::string a = base::to_utf8(arg);
        char* end = nullptr;
        const long v = std::strtol(a.c_str(), &end, 10);
        code = end && end != a.c_str() ? static_cast<DWORD>(v) : 0;
    }
    ExitProcess(code);
}

void run_program(const std::u16string& line) {
    std::u16string cmdline = line;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        std::u16string name = line.substr(0, line.find_first_of(u" \t"));
        if (name.size() > 1 && name.front() == u'"') name = name.substr(1, name.find(u'"', 1) - 1);
        err(u"'" + name + u"' is not recognized as an internal or external command,\r\noperable program or batch file.\r\n");
        g_errorlevel = 9009;
        return;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    g_errorlevel = code;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

void run(const std::u16string& raw) {
    const std::u16string line = trim(expand(raw));
    if (line.empty()) return;
    if (starts_command(line, u"echo", u" \t.,;=:(/+[]")) return do_echo(line);
    if (starts_command(line, u"prompt", u" \t")) {
        const std::u16string p = line.size() > 6 ? std::u16string(line.substr(7)) : std::u16string();
        g_prompt = p.empty() ? u"$P$G" : p;
        return;
    }
    if (starts_command(line, u"chcp", u" \t")) return do_chcp(line);
    if (starts_command(line, u"exit", u" \t")) do_exit(line);
    run_program(line);
}

}  // namespace

int main() {
    RTL_OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    RtlGetVersion(&v);
    out(u"Microsoft Windows [Version " + number(v.dwMajorVersion) + u"." + number(v.dwMinorVersion) + u"." +
        number(v.dwBuildNumber) + u"]\r\n(c) Microsoft Corporation. All rights reserved.\r\n\r\n");
    std::string bytes;
    for (;;) {
        if (g_echo) out(expand_prompt(g_prompt));
        if (!read_line(bytes)) break;
        const std::u16string line = base::from_codepage(bytes, g_codepage);
        if (g_echo) {
            write_fd(1, bytes);
            write_fd(1, "\r\n");
        }
        if (trim(line).empty()) continue;
        run(line);
        if (g_echo) out(u"\r\n");
    }
    ExitProcess(g_errorlevel);
}
