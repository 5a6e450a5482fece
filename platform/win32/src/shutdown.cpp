#include "win32/shutdown.h"

#include <cstdio>
#include <fstream>
#include <mutex>

#include "base/machine_root.h"
#include "base/text.h"
#include "base/winerror.h"
#include "machine/description.h"
#include "win32/handle.h"
#include "win32/security.h"

namespace win32 {
namespace {

std::mutex g_lock;
std::vector<ShutdownRequest> g_requests;

std::filesystem::path log_path(const std::filesystem::path& root) {
    return root / "logs" / "shutdown-requests.txt";
}

bool shutdown_privilege_enabled() {
    try {
        return process_token()->privilege_enabled(SE_SHUTDOWN_NAME);
    } catch (const machine::DescriptionError&) {
        return false;
    }
}

void record(ShutdownRequest r) {
    std::lock_guard g(g_lock);
    std::error_code ec;
    const std::filesystem::path root = base::machine_root();
    if (std::filesystem::is_directory(root, ec)) {
        std::filesystem::create_directories(root / "logs", ec);
        std::ofstream out(log_path(root), std::ios::app | std::ios::binary);
        out << r.line() << '\n';
    }
    g_requests.push_back(std::move(r));
}

}  // namespace

std::string ShutdownRequest::line() const {
    char buf[128];
    if (kind == Kind::exit_windows) {
        std::snprintf(buf, sizeof buf, "ExitWindowsEx flags=0x%08X reason=0x%08X", flags, reason);
        return buf;
    }
    std::snprintf(buf, sizeof buf, "InitiateSystemShutdownExW reboot=%d force=%d timeout=%u reason=0x%08X",
                  reboot ? 1 : 0, force ? 1 : 0, timeout_s, reason);
    std::string s = buf;
    s += " message=\"";
    for (char c : base::to_utf8(message)) {
        if (c == '"' || c == '\\') s += '\\';
        if (c == '\n') {
            s += "\\n";
        } else if (c == '\r') {
            s += "\\r";
        } else {
            s += c;
        }
    }
    s += '"';
    return s;
}

std::vector<ShutdownRequest> shutdown_requests() {
    std::lock_guard g(g_lock);
    return g_requests;
}

void clear_shutdown_requests() {
    std::lock_guard g(g_lock);
    g_requests.clear();
}

std::vector<std::string> read_shutdown_log(const std::filesystem::path& machine_root) {
    std::vector<std::string> lines;
    std::ifstream in(log_path(machine_root), std::ios::binary);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) lines.push_back(l);
    return lines;
}

}  // namespace win32

BOOL ExitWindowsEx(UINT uFlags, DWORD dwReason) {
    constexpr UINT kActions = EWX_SHUTDOWN | EWX_REBOOT | EWX_POWEROFF;
    if ((uFlags & kActions) != 0 && !win32::shutdown_privilege_enabled()) {
        SetLastError(ERROR_PRIVILEGE_NOT_HELD);
        return FALSE;
    }
    win32::ShutdownRequest r;
    r.kind = win32::ShutdownRequest::Kind::exit_windows;
    r.flags = uFlags;
    r.reason = dwReason;
    win32::record(std::move(r));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL InitiateSystemShutdownExW(LPWSTR lpMachineName, LPWSTR lpMessage, DWORD dwTimeout, BOOL bForceAppsClosed,
                               BOOL bRebootAfterShutdown, DWORD dwReason) {
    if (lpMachineName && *lpMachineName) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (!win32::shutdown_privilege_enabled()) {
        SetLastError(ERROR_PRIVILEGE_NOT_HELD);
        return FALSE;
    }
    win32::ShutdownRequest r;
    r.kind = win32::ShutdownRequest::Kind::initiate_shutdown;
    r.reason = dwReason;
    r.reboot = bRebootAfterShutdown != FALSE;
    r.force = bForceAppsClosed != FALSE;
    r.timeout_s = dwTimeout;
    if (lpMessage) r.message = lpMessage;
    win32::record(std::move(r));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
