#include "win32/userhost.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "base/machine_root.h"
#include "machine/description.h"

namespace win32 {

namespace {

std::mutex g_lock;
std::shared_ptr<UserHost>& installed() {
    static auto* h = new std::shared_ptr<UserHost>;
    return *h;
}

// "6", "6.0" or "6.0.6000"; false for anything else.
bool parse_version(const std::string& text, ShellVersion* v) {
    DWORD parts[3] = {0, 0, 0};
    size_t n = 0, i = 0;
    for (;;) {
        size_t j = i;
        unsigned long value = 0;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9' && j - i < 6) value = value * 10 + (text[j++] - '0');
        if (j == i || n == 3) return false;
        parts[n++] = static_cast<DWORD>(value);
        if (j == text.size()) break;
        if (text[j] != '.') return false;
        i = j + 1;
    }
    *v = ShellVersion{parts[0], parts[1], parts[2]};
    return true;
}

}  // namespace

void set_user_host(std::shared_ptr<UserHost> host) {
    std::lock_guard g(g_lock);
    installed() = std::move(host);
}

std::shared_ptr<UserHost> user_host() {
    std::lock_guard g(g_lock);
    auto& h = installed();
    if (!h) h = make_remote_user_host(base::machine_root());
    return h;
}

void user_window_destroyed(HWND hwnd) {
    std::shared_ptr<UserHost> h;
    {
        std::lock_guard g(g_lock);
        h = installed();
    }
    if (h) h->window_destroyed(hwnd);
}

ShellVersion shell_version() {
    const machine::Description& d = machine::description();
    for (const auto* s : d.document.sections("shell")) {
        for (const auto& e : s->entries) {
            ShellVersion v;
            if (e.key == "version" && parse_version(e.value, &v)) return v;
        }
    }
    // The shell each Windows release ships (shell32's DllGetVersion).
    const auto& w = d.windows;
    const DWORD release = w.major * 100 + w.minor;
    if (release >= 601) return {w.major, w.minor, w.build};  // Windows 7 and later: the system's own
    if (release == 600) return {6, 0, w.build};              // Vista: 6.0.6000 and on
    if (release >= 501) return {6, 0, 2900};                 // XP, Server 2003
    if (release == 500 || release == 490) return {5, 0, 2195};  // 2000, Me
    if (release == 410) return {4, 72, 3110};                // 98
    return {4, 0, 950};                                      // 95, NT 4.0
}

uint32_t shell_start_ms() {
    uint32_t ms = 1000;
    for (const auto* s : machine::description().document.sections("shell"))
        for (const auto& e : s->entries) {
            if (e.key != "start_ms" || e.value.empty() || e.value.size() > 7) continue;
            char* end = nullptr;
            const unsigned long v = std::strtoul(e.value.c_str(), &end, 10);
            if (!*end && e.value[0] >= '0' && e.value[0] <= '9') ms = static_cast<uint32_t>(v);
        }
    return ms;
}

}  // namespace win32
