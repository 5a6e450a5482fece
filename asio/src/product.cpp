#include "product.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ansi_text.h"
#include <windows.h>
#include "resources.h"

namespace dvasio {
namespace {

constexpr size_t kMaxRow = 260;

void copy_field(char (&to)[64], std::string_view from) {
    size_t n = std::min(from.size(), sizeof to - 1);
    if (n) std::memcpy(to, from.data(), n);
    to[n] = 0;
}

// The first value of the service's "Devices" key whose name contains
// "Asio": its name; "" when none does; nullopt when the key cannot be opened.
std::optional<std::string> asio_value_name(const std::string& service) {
    std::string format = LoadLibraryString(IDS_DEVICES_KEY);
    std::string path;
    size_t at = format.find("%s");
    path = at == std::string::npos ? format : format.substr(0, at) + service + format.substr(at + 2);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, AnsiToWide(path).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::nullopt;
    std::string found;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD cch = 256;
        if (RegEnumValueW(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        std::string ansi = WideToAnsi(std::u16string_view(name, cch));
        if (ansi.find("Asio") != std::string::npos) {
            found = ansi;
            break;
        }
    }
    RegCloseKey(key);
    return found;
}

}  // namespace

std::optional<TProductRecord> ParseProductRow(std::string_view row, DWORD platform) {
    if (row.size() > kMaxRow) row = row.substr(0, kMaxRow);
    std::string_view fields[4];
    for (int i = 0; i < 4; ++i) {
        size_t cut = i < 3 ? row.find(';') : std::string_view::npos;
        fields[i] = row.substr(0, cut);
        row = cut == std::string_view::npos ? std::string_view{} : row.substr(cut + 1);
    }
    auto clsid = com::parse_guid(AnsiToWide(fields[0]));
    if (!clsid) return std::nullopt;
    TProductRecord p;
    p.ClassId = *clsid;
    if (platform == kPlatformWin9x) {
        copy_field(p.DevicePath, fields[1]);
    } else if (platform == kPlatformNT) {
        auto name = asio_value_name(std::string(fields[2]));
        if (name && name->empty()) return std::nullopt;
        if (name) copy_field(p.DevicePath, "\\\\.\\" + *name);
    }
    copy_field(p.DisplayName, fields[3]);
    return p;
}

std::optional<TProductRecord> FindProduct(const GUID& clsid, DWORD platform) {
    int count = std::atoi(LoadLibraryString(IDS_PRODUCT_COUNT).c_str());
    for (int i = 0; i < count; ++i) {
        auto p = ParseProductRow(LoadLibraryString(IDS_PRODUCT_FIRST + static_cast<UINT>(i)), platform);
        if (p && p->ClassId == clsid) return p;
    }
    return std::nullopt;
}

}  // namespace dvasio
