#include "settings.h"

#include "ansi_text.h"
#include <windows.h>

namespace dvasio {
namespace {

constexpr uint32_t kMaxBufferSize = 32767;

std::u16string key_path(const std::string& key_name) {
    return u"Software\\dravik\\ASIO\\" + AnsiToWide(key_name);
}

HKEY open_for_reading(const std::string& key_name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, key_path(key_name).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return nullptr;
    return key;
}

HKEY open_for_writing(const std::string& key_name) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, key_path(key_name).c_str(), 0, nullptr, 0,
                        KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return nullptr;
    return key;
}

std::optional<uint32_t> read_dword(HKEY key, const char16_t* name) {
    DWORD type = 0, value = 0, size = sizeof value;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value)
        return std::nullopt;
    return value;
}

std::optional<uint32_t> read_dword(const std::string& key_name, const char16_t* name) {
    HKEY key = open_for_reading(key_name);
    if (!key) return std::nullopt;
    auto v = read_dword(key, name);
    RegCloseKey(key);
    return v;
}

bool set_value(HKEY key, const char16_t* name, DWORD type, const void* data, DWORD size) {
    return RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
}

bool write_dword(const std::string& key_name, const char16_t* name, uint32_t value) {
    HKEY key = open_for_writing(key_name);
    if (!key) return false;
    bool ok = set_value(key, name, REG_DWORD, &value, sizeof value);
    RegCloseKey(key);
    return ok;
}

bool in_table(const std::vector<TDeviceEntry>& entries, uint32_t id) {
    for (const TDeviceEntry& e : entries)
        if (e.DeviceId == id) return true;
    return false;
}

}  // namespace

std::string SettingsKeyName(const std::string& display_name, const std::string& exe_path) {
    std::string path = exe_path;
    if (path.empty()) {
        // Sized for the whole path, however long.
        std::string buffer(260, '\0');
        for (;;) {
            DWORD n = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
            if (n == 0) break;
            if (n < buffer.size()) {
                path.assign(buffer.data(), n);
                break;
            }
            buffer.resize(buffer.size() * 2);
        }
    }
    for (char& c : path)
        if (c == '\\') c = '/';
    return display_name + "\\" + path;
}

std::optional<TAsioSettings> ReadSettings(const std::string& key_name) {
    HKEY key = open_for_reading(key_name);
    if (!key) return std::nullopt;
    DWORD type = 0, size = 0;
    std::optional<TAsioSettings> out;
    if (RegQueryValueExW(key, u"DevList", nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_BINARY &&
        size % 4 == 0) {
        TAsioSettings s;
        s.DeviceIds.resize(size / 4);
        DWORD got = size;
        if (size == 0 || (RegQueryValueExW(key, u"DevList", nullptr, &type, reinterpret_cast<BYTE*>(s.DeviceIds.data()),
                                           &got) == ERROR_SUCCESS &&
                          got == size)) {
            s.EmuAsioFormat18 = read_dword(key, u"EmuAsioFormat18").value_or(0);
            s.Priority = read_dword(key, u"Priority").value_or(0xFFFFFFFFu);
            s.BufferSize = read_dword(key, u"BufferSize").value_or(0);
            out = std::move(s);
        }
    }
    RegCloseKey(key);
    return out;
}

bool WriteSettings(const std::string& key_name, const TAsioSettings& s) {
    HKEY key = open_for_writing(key_name);
    if (!key) return false;
    bool ok = set_value(key, u"Priority", REG_DWORD, &s.Priority, 4);
    ok = set_value(key, u"BufferSize", REG_DWORD, &s.BufferSize, 4) && ok;
    ok = set_value(key, u"DevList", REG_BINARY, s.DeviceIds.data(), 4 * s.Count()) && ok;
    RegCloseKey(key);
    return ok;
}

uint32_t ReadPrefSRate(const std::string& key_name) {
    auto v = read_dword(key_name, u"PrefSRate");
    if (!v || *v < 4000 || *v > 192000) return kDefaultSampleRate;
    return *v;
}
bool WritePrefSRate(const std::string& key_name, uint32_t rate) { return write_dword(key_name, u"PrefSRate", rate); }

int32_t ReadPrefCsrc(const std::string& key_name) {
    auto v = read_dword(key_name, u"PrefCsrc");
    return v ? static_cast<int32_t>(*v) : kDefaultClockSource;
}
bool WritePrefCsrc(const std::string& key_name, int32_t index) {
    return write_dword(key_name, u"PrefCsrc", static_cast<uint32_t>(index));
}

uint32_t ReadDevSelMode(const std::string& key_name) { return read_dword(key_name, u"DevSelMode").value_or(0) == 1 ? 1 : 0; }
bool WriteDevSelMode(const std::string& key_name, uint32_t mode) { return write_dword(key_name, u"DevSelMode", mode); }

uint32_t ReadEmuAsioFormat18(const std::string& key_name) {
    return read_dword(key_name, u"EmuAsioFormat18").value_or(0);
}
bool WriteEmuAsioFormat18(const std::string& key_name, uint32_t on) {
    return write_dword(key_name, u"EmuAsioFormat18", on);
}

bool ValidateSettings(TAsioSettings& s, const TDeviceTable& table) {
    if (s.Priority > kDefaultPriority) s.Priority = kDefaultPriority;
    if (s.DeviceIds.empty()) return false;
    for (uint32_t id : s.DeviceIds)
        if (!in_table(table.Inputs, id) && !in_table(table.Outputs, id)) return false;
    return true;
}

TInitValues InitValues(const TAsioSettings* s) {
    TInitValues v{kDefaultPriority, 1, 0, {}};
    if (!s) return v;
    if (s->Priority <= kDefaultPriority) v.Priority = s->Priority;
    if (s->BufferSize >= 1 && s->BufferSize <= kMaxBufferSize) v.BufferSize = s->BufferSize;
    v.EmulateInt32 = s->EmuAsioFormat18 != 0 ? 1 : 0;
    v.DeviceIds = s->DeviceIds;
    return v;
}

}  // namespace dvasio
