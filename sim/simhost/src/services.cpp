#include "simhost/services.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "base/text.h"
#include "machine/registry_defs.h"
#include "simhost/service_channel.h"
#include "win32/folders.h"
#include "win32/psapi.h"
#include "win32/registry.h"
#include "win32/wts.h"

namespace sim {

struct ServiceManager::Running {
    std::u16string name;
    pid_t pid = 0;
    std::unique_ptr<ServiceLink> link;
    std::mutex m;
    std::condition_variable cv;
    SERVICE_STATUS status{};
    bool ended = false;  // the channel closed and the process was reaped
    std::thread reader;
};

namespace {

std::u16string upper(std::u16string_view s) {
    std::u16string r(s);
    for (char16_t& c : r)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    return r;
}

bool read_dword(HKEY k, const char16_t* name, DWORD* out) {
    DWORD size = 4, type = 0;
    return RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(out), &size) == ERROR_SUCCESS &&
           type == REG_DWORD;
}

std::u16string read_string(HKEY k, const char16_t* name) {
    DWORD size = 0, type = 0;
    if (RegQueryValueExW(k, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return {};
    std::u16string s(size / 2 + 1, u'\0');
    RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(s.data()), &size);
    s.resize(size / 2);
    while (!s.empty() && s.back() == u'\0') s.pop_back();
    return s;
}

std::vector<std::u16string> service_names() {
    std::vector<std::u16string> r;
    HKEY k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services", 0, KEY_READ, &k) != ERROR_SUCCESS)
        return r;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD n = 256;
        if (RegEnumKeyExW(k, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        r.emplace_back(name, n);
    }
    RegCloseKey(k);
    return r;
}

}  // namespace

void boot_sessions() { win32::sessions::boot(); }

ServiceManager::~ServiceManager() { stop_all(); }

std::shared_ptr<ServiceManager::Running> ServiceManager::find(std::u16string_view name) {
    std::lock_guard g(m_);
    auto it = services_.find(upper(name));
    return it == services_.end() ? nullptr : it->second;
}

std::vector<ServiceStart> ServiceManager::start_automatic() {
    std::vector<ServiceStart> r;
    for (const std::u16string& name : service_names()) {
        HKEY k;
        const std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\" + name;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) continue;
        DWORD type = 0, start_type = 0;
        const bool win32_service = read_dword(k, u"Type", &type) &&
                                   (type & (SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS)) != 0;
        const bool automatic = read_dword(k, u"Start", &start_type) && start_type == SERVICE_AUTO_START;
        RegCloseKey(k);
        if (!win32_service || !automatic) continue;
        ServiceStart s;
        s.name = name;
        s.started = start(name, &s.error);
        r.push_back(std::move(s));
    }
    return r;
}

bool ServiceManager::start(std::u16string_view name, std::string* error) {
    auto fail = [&](std::string e) {
        if (error) *error = std::move(e);
        return false;
    };
    if (auto r = find(name); r) {
        std::lock_guard g(r->m);
        if (!r->ended) return fail("already running");
    }
    HKEY k;
    const std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\" + std::u16string(name);
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return fail("no such service");
    DWORD type = 0;
    const bool ok_type = read_dword(k, u"Type", &type) &&
                         (type & (SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS)) != 0;
    std::u16string image = read_string(k, u"ImagePath");
    RegCloseKey(k);
    if (!ok_type) return fail("not a Win32 service");
    if (image.size() >= 2 && image.front() == u'"') image = image.substr(1, image.find(u'"', 1) - 1);
    if (image.empty()) return fail("no ImagePath");
    std::filesystem::path host = image[0] == u'/' ? std::filesystem::path(base::to_utf8(image)) : win32::host_path(image);
    if (host.empty() || ::access(host.c_str(), X_OK) != 0) return fail("image not found: " + base::to_utf8(image));

    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return fail(std::strerror(errno));
    const std::string fd_text = std::to_string(sv[1]);
    const std::string name8 = base::to_utf8(name);
    const std::string host8 = host.string();
    // Everything the child needs is made before the fork.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "ZX_SERVICE_", 11) != 0) env.emplace_back(*e);
    env.push_back("ZX_SERVICE_CONTROL_FD=" + fd_text);
    env.push_back("ZX_SERVICE_NAME=" + name8);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(host8.c_str()), nullptr};
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(sv[0]);
        ::close(sv[1]);
        return fail(std::strerror(errno));
    }
    if (pid == 0) {
        ::close(sv[0]);
        const int flags = ::fcntl(sv[1], F_GETFD);
        ::fcntl(sv[1], F_SETFD, flags & ~FD_CLOEXEC);
        ::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);  // the host's blocked signals are its own
        ::execve(host8.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(sv[1]);
    win32::processes::add(static_cast<DWORD>(pid), 0, image);
    auto r = std::make_shared<Running>();
    r->name = std::u16string(name);
    r->pid = pid;
    r->link = std::make_unique<ServiceLink>(sv[0]);
    r->status.dwServiceType = type;
    r->status.dwCurrentState = SERVICE_START_PENDING;
    r->reader = std::thread([r] {
        // The service's hello, then its records (one that breaks the rules
        // is dropped) until the channel ends.
        if (r->link->greet() == STATUS_SUCCESS) {
            for (;;) {
                SERVICE_STATUS s;
                const ServiceLink::Next n = r->link->next(&s);
                if (n == ServiceLink::Next::ended) break;
                if (n != ServiceLink::Next::status) continue;
                std::lock_guard g(r->m);
                r->status = s;
                r->cv.notify_all();
            }
        }
        while (::waitpid(r->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard g(r->m);
        r->ended = true;
        r->status.dwCurrentState = SERVICE_STOPPED;
        r->cv.notify_all();
    });
    std::shared_ptr<Running> old;
    {
        std::lock_guard g(m_);
        auto& slot = services_[upper(name)];
        old = std::move(slot);
        slot = r;
    }
    if (old && old->reader.joinable()) old->reader.join();
    return true;
}

bool ServiceManager::control(std::u16string_view name, DWORD code) {
    auto r = find(name);
    if (!r) return false;
    {
        std::lock_guard g(r->m);
        if (r->ended) return false;
    }
    return r->link->control(code);
}

std::optional<SERVICE_STATUS> ServiceManager::status(std::u16string_view name) {
    auto r = find(name);
    if (!r) return std::nullopt;
    std::lock_guard g(r->m);
    return r->status;
}

bool ServiceManager::wait_state(std::u16string_view name, DWORD state, std::chrono::milliseconds timeout) {
    auto r = find(name);
    if (!r) return false;
    std::unique_lock lk(r->m);
    return r->cv.wait_for(lk, timeout, [&] { return r->status.dwCurrentState == state; });
}

DWORD ServiceManager::process_id(std::u16string_view name) {
    auto r = find(name);
    if (!r) return 0;
    std::lock_guard g(r->m);
    return r->ended ? 0 : static_cast<DWORD>(r->pid);
}

void ServiceManager::stop_all(std::chrono::milliseconds grace) { end_all(grace, SERVICE_CONTROL_STOP); }

void ServiceManager::shut_down(std::chrono::milliseconds grace) { end_all(grace, SERVICE_CONTROL_SHUTDOWN); }

void ServiceManager::end_all(std::chrono::milliseconds grace, DWORD control) {
    std::vector<std::shared_ptr<Running>> all;
    {
        std::lock_guard g(m_);
        for (auto& [n, r] : services_) all.push_back(r);
        services_.clear();
    }
    for (auto& r : all) {
        DWORD code = control;
        {
            // A service that does not take SHUTDOWN is stopped instead.
            std::lock_guard g(r->m);
            if (code == SERVICE_CONTROL_SHUTDOWN && !(r->status.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN))
                code = SERVICE_CONTROL_STOP;
        }
        r->link->control(code);
    }
    for (auto& r : all) {
        std::unique_lock lk(r->m);
        if (!r->cv.wait_for(lk, grace, [&] { return r->ended; })) ::kill(-r->pid, SIGKILL);
        lk.unlock();
        if (r->reader.joinable()) r->reader.join();
    }
}

}  // namespace sim
