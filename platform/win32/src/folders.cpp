#include "win32/folders.h"

#include <algorithm>
#include <system_error>

#include "base/machine_root.h"
#include "base/text.h"
#include "base/winerror.h"
#include "win32/handle.h"
#include "win32/security.h"

namespace win32 {
namespace {

bool is_sep(char16_t c) { return c == u'\\' || c == u'/'; }

// The existing entry of dir whose name equals name ignoring case.
std::optional<std::filesystem::path> find_entry(const std::filesystem::path& dir, std::u16string_view name) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::u16string n = base::to_u16(it->path().filename().string());
        if (base::iequals(n, name)) return it->path().filename();
    }
    return std::nullopt;
}

UINT copy_out(const std::u16string& s, LPWSTR buf, UINT size) {
    const UINT len = static_cast<UINT>(s.size());
    if (!buf || size <= len) return len + 1;
    std::copy(s.begin(), s.end(), buf);
    buf[len] = 0;
    return len;
}

}  // namespace

std::filesystem::path host_path(std::u16string_view w) {
    if (w.size() < 3 || !is_sep(w[2]) || w[1] != u':') return {};
    const char16_t d = base::upcase(w[0]);
    if (d < u'A' || d > u'Z') return {};
    std::filesystem::path p = base::machine_root() / (std::string("drive_") + static_cast<char>(d - u'A' + 'a'));
    std::vector<std::u16string> parts;
    size_t i = 3;
    while (i <= w.size()) {
        size_t j = i;
        while (j < w.size() && !is_sep(w[j])) ++j;
        std::u16string_view c = w.substr(i, j - i);
        if (c == u"..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!c.empty() && c != u".") {
            parts.emplace_back(c);
        }
        i = j + 1;
    }
    for (const std::u16string& c : parts) {
        if (auto e = find_entry(p, c))
            p /= *e;
        else
            p /= base::to_utf8(c);
    }
    return p;
}

std::optional<std::u16string> windows_path(const std::filesystem::path& host) {
    const std::filesystem::path root = base::machine_root().lexically_normal();
    const std::filesystem::path rel = host.lexically_normal().lexically_relative(root);
    auto it = rel.begin();
    if (it == rel.end()) return std::nullopt;
    const std::string drive = it->string();
    if (drive.size() != 7 || drive.compare(0, 6, "drive_") != 0 || drive[6] < 'a' || drive[6] > 'z')
        return std::nullopt;
    std::u16string out;
    out += static_cast<char16_t>(u'A' + (drive[6] - 'a'));
    out += u":\\";
    bool first = true;
    for (++it; it != rel.end(); ++it) {
        if (it->empty() || *it == ".") continue;
        if (!first) out += u'\\';
        out += base::to_u16(it->string());
        first = false;
    }
    return out;
}

std::u16string known_folder(int csidl) {
    const std::u16string profile = u"C:\\Users\\" + simulated_user().name;
    switch (csidl) {
        case CSIDL_WINDOWS: return u"C:\\Windows";
        case CSIDL_SYSTEM: return u"C:\\Windows\\System32";
        case CSIDL_COMMON_DOCUMENTS: return u"C:\\Users\\Public\\Documents";
        case CSIDL_COMMON_APPDATA: return u"C:\\ProgramData";
        case CSIDL_PROGRAM_FILES: return u"C:\\Program Files";
        case CSIDL_PROFILE: return profile;
        case CSIDL_PERSONAL: return profile + u"\\Documents";
        case CSIDL_APPDATA: return profile + u"\\AppData\\Roaming";
        case CSIDL_LOCAL_APPDATA: return profile + u"\\AppData\\Local";
        default: return {};
    }
}

}  // namespace win32

UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) {
    return win32::copy_out(win32::known_folder(CSIDL_SYSTEM), lpBuffer, uSize);
}

UINT GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize) {
    return win32::copy_out(win32::known_folder(CSIDL_WINDOWS), lpBuffer, uSize);
}

HRESULT SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD, LPWSTR pszPath) {
    const std::u16string path = win32::known_folder(csidl & ~CSIDL_FLAG_CREATE);
    if (path.empty() || !pszPath) return E_INVALIDARG;
    if (csidl & CSIDL_FLAG_CREATE) {
        std::error_code ec;
        std::filesystem::create_directories(win32::host_path(path), ec);
        if (ec) return E_FAIL;
    }
    if (path.size() >= MAX_PATH) return E_FAIL;
    win32::copy_out(path, pszPath, MAX_PATH);
    return S_OK;
}
