/*
 * Wraps Windows calls for error texts, version, privileges and shutdown, and parses numbers typed
 * with either a point or a comma. Failures reach the caller as exceptions carrying the system's
 * message or as a false result with the last error left in place. The shutdown helpers first
 * enable the needed privilege and give up when that fails.
 */
#include "shared/Tools.h"

#include <charconv>
#include <cstdio>

#include "base/text.h"
#include "win32/error.h"
#include "win32/folders.h"
#include "win32/handle.h"
#include "win32/registry.h"
#include "win32/security.h"
#include "win32/shutdown.h"
#include "win32/version.h"

std::wstring SysErrorText(DWORD ErrorCode) {
    WCHAR buf[1024];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ErrorCode,
                             LANG_NEUTRAL, buf, 1024, nullptr);
    // No system text exists for this code, so the number itself is given in decimal and
    // hexadecimal.
    if (n == 0) {
        wchar_t t[64];
        std::swprintf(t, 64, L"Unknown error %u (0x%08X).", ErrorCode, ErrorCode);
        return t;
    }
    while (n > 0 && (buf[n - 1] == u'\r' || buf[n - 1] == u'\n')) --n;
    return base::to_wide(std::u16string_view(buf, n));
}

std::wstring GetLastErrorText() { return SysErrorText(GetLastError()); }

ESystem::ESystem(const std::wstring& FirstText, DWORD ErrorCode)
    : Exception(FirstText + SysErrorText(ErrorCode)), Error(ErrorCode) {}

// Takes the thread's last error, so no other system call may come between the failure and this
// constructor.
ESystem::ESystem(const std::wstring& FirstText) : ESystem(FirstText + L"\r\n", GetLastError()) {}

// Decides by trying: the answer is whether the process is granted full access to this machine-wide
// key, not whether the user belongs to a group.
bool IsAdmin() {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM", 0, KEY_ALL_ACCESS, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

std::wstring GetWindowsSystemFolder() {
    WCHAR buf[512];
    const UINT n = GetSystemDirectoryW(buf, 512);
    // 0 means failure; a result of 512 or more is the size that would have been needed, and the
    // buffer then holds no path.
    if (n == 0 || n >= 512) throw Exception(L"Could not retrieve Windows System Folder");
    return base::to_wide(std::u16string_view(buf, n));
}

namespace {

// Reads s as the runtime's Val reads a floating-point number: leading
// blanks, [sign] digits [. digits] [(e|E) [sign] digits], at least one
// mantissa digit, nothing after it. Returns 0 with v set, else the 1-based
// position where the parse stopped (one past the end for a number cut
// short, 1 for an empty text or a value beyond the double range).
size_t parse_value(const std::wstring& s, double& v) {
    const size_t n = s.size();
    if (n == 0) return 1;
    auto digit = [&](size_t k) { return k < n && s[k] >= L'0' && s[k] <= L'9'; };
    size_t i = 0;
    while (i < n && (s[i] == L' ' || s[i] == L'\t')) ++i;
    const size_t start = i;
    if (i < n && (s[i] == L'+' || s[i] == L'-')) ++i;
    size_t digits = 0;
    while (digit(i)) ++i, ++digits;
    if (i < n && s[i] == L'.') {
        ++i;
        while (digit(i)) ++i, ++digits;
    }
    // Counts digits on both sides of the point, so "5." and ".5" pass while "." stops at position
    // 2.
    if (digits == 0) return i + 1;
    if (i < n && (s[i] == L'e' || s[i] == L'E')) {
        ++i;
        if (i < n && (s[i] == L'+' || s[i] == L'-')) ++i;
        if (!digit(i)) return i + 1;
        while (digit(i)) ++i;
    }
    if (i != n) return i + 1;
    std::string ascii;
    // from_chars accepts no plus sign, so they are left out: "+1.5e+3" is converted as "1.5e3".
    for (size_t k = start; k < n; ++k)
        if (s[k] != L'+') ascii += static_cast<char>(s[k]);
    const auto r = std::from_chars(ascii.data(), ascii.data() + ascii.size(), v);
    return r.ec == std::errc() && r.ptr == ascii.data() + ascii.size() ? 0 : 1;
}

}  // namespace

double StringToValue(const std::wstring& S) {
    double v = 0;
    size_t pos = parse_value(S, v);
    if (pos == 0) return v;
    // A comma is tried as the decimal separator only where the parse stopped. "1,5" stops at
    // position 2 and is read again as "1.5"; "1,2,3" becomes "1.2,3" and is reported at position
    // 4.
    if (pos <= S.size() && S[pos - 1] == L',') {
        std::wstring t = S;
        t[pos - 1] = L'.';
        pos = parse_value(t, v);
        if (pos == 0) return v;
    }
    throw EConvertError(L"StringToValue: Conversion Error at Position " + std::to_wstring(pos));
}

namespace {

// The code of a version record; false when the table has none for it.
bool version_code(const OSVERSIONINFOEXW& vi, int& code) {
    const bool workstation = vi.wProductType == VER_NT_WORKSTATION;
    switch (vi.dwMajorVersion) {
        case 4:
            switch (vi.dwMinorVersion) {
                case 0:
                    if (vi.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) return code = 1, true;
                    if (vi.dwPlatformId == VER_PLATFORM_WIN32_NT) return code = 4, true;
                    return false;
                case 10: return code = 2, true;
                case 90: return code = 3, true;
                default: return false;
            }
        case 5:
            if (vi.dwMinorVersion > 2) return false;
            // Minor versions 0, 1 and 2 give codes 5, 6 and 7.
            return code = 5 + static_cast<int>(vi.dwMinorVersion), true;
        case 6:
            switch (vi.dwMinorVersion) {
                case 0: return code = workstation ? 8 : 9, true;
                case 1: return code = workstation ? 11 : 10, true;
                case 2: return code = workstation ? 13 : 12, true;
                case 3: return code = workstation ? 15 : 14, true;
                default: return false;
            }
        // Both share major version 10, so the build decides: 19045 / 1000 is 19 and gives 16,
        // 22000 / 1000 is 22 and gives 17.
        case 10: return code = vi.dwBuildNumber / 1000 >= 22 ? 17 : 16, true;
        default: return code = 0, true;
    }
}

}  // namespace

bool GetWinVersion(int& Code, DWORD& Build) {
    OSVERSIONINFOEXW vi{};
    vi.dwOSVersionInfoSize = sizeof vi;
    const bool ok = RtlGetVersion(reinterpret_cast<RTL_OSVERSIONINFOW*>(&vi)) == STATUS_SUCCESS;
    Build = vi.dwBuildNumber;
    // The result is not used: for a version without a code, Code keeps what the caller put in, and
    // the function still returns true because the query worked.
    if (ok) version_code(vi, Code);
    return ok;
}

bool GetWinVersion(int& Code) {
    DWORD build = 0;
    return GetWinVersion(Code, build);
}

bool SetPrivilege(const std::wstring& Privilege, bool Enable) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = Enable ? SE_PRIVILEGE_ENABLED : 0;
    const std::u16string name = base::to_u16(Privilege);
    // AdjustTokenPrivileges also reports success when the token lacks the privilege; only the last
    // error then tells, so it must be read directly after the call.
    bool ok = LookupPrivilegeValueW(nullptr, name.c_str(), &tp.Privileges[0].Luid) &&
              AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr) &&
              GetLastError() != ERROR_NOT_ALL_ASSIGNED;
    // Saved across CloseHandle, which could replace the error that the caller wants to see.
    const DWORD err = GetLastError();
    CloseHandle(token);
    SetLastError(err);
    return ok;
}

bool ExitWindowsWithPrivilege(UINT Flags) {
    if (!SetPrivilege(L"SeShutdownPrivilege", true)) return false;
    return ExitWindowsEx(Flags, 0) != FALSE;
}

bool Reboot() { return ExitWindowsWithPrivilege(EWX_FORCE | EWX_REBOOT); }

// Both values are tested because Windows functions differ in which of the two they return on
// failure.
bool IsValidHandle(HANDLE H) { return H != nullptr && H != INVALID_HANDLE_VALUE; }

void DebugText(const std::wstring&) {}

// Throws when Condition is true, so callers pass the test for failure, and pass it before anything
// else changes the last error.
void CheckSys(bool Condition, const std::wstring& FirstText) {
    if (Condition) throw ESystem(FirstText);
}
