// Per-application settings below HKEY_CURRENT_USER
// "Software\dravik\ASIO\<display name>\<host path with "/" for "\">".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dvasio {

struct TAsioSettings {
    uint32_t BufferSize = 0;
    uint32_t Priority = 0xFFFFFFFFu;  // -1: not read
    uint32_t EmuAsioFormat18 = 0;
    std::vector<uint32_t> DeviceIds;  // empty: dynamic allocation

    uint32_t Count() const { return static_cast<uint32_t>(DeviceIds.size()); }
    bool operator==(const TAsioSettings&) const = default;
};

// The device table's entries as the settings and the dialog see them.
struct TDeviceEntry {
    uint32_t DeviceId = 0;
    std::string Name;
};
struct TDeviceTable {
    std::vector<TDeviceEntry> Inputs;
    std::vector<TDeviceEntry> Outputs;
};

constexpr uint32_t kDefaultPriority = 31;
constexpr uint32_t kDefaultSampleRate = 44100;
constexpr int32_t kDefaultClockSource = -1;

// The key name: display name, "\", then the host's full path with every
// "\" made "/" (exe_path empty: the calling process's executable).
std::string SettingsKeyName(const std::string& display_name, const std::string& exe_path = {});

// nullopt without a "DevList" that is REG_BINARY with a length that is a
// multiple of 4; missing DWORD values keep 0, -1 and 0.
std::optional<TAsioSettings> ReadSettings(const std::string& key_name);
// "Priority", "BufferSize" and "DevList"; true only when all three are written.
bool WriteSettings(const std::string& key_name, const TAsioSettings& settings);

// 44100 when missing or outside 4000..192000.
uint32_t ReadPrefSRate(const std::string& key_name);
bool WritePrefSRate(const std::string& key_name, uint32_t rate);
// -1 when missing.
int32_t ReadPrefCsrc(const std::string& key_name);
bool WritePrefCsrc(const std::string& key_name, int32_t index);
// 0 dynamic, 1 only the listed devices; other values and a missing one read 0.
uint32_t ReadDevSelMode(const std::string& key_name);
bool WriteDevSelMode(const std::string& key_name, uint32_t mode);
uint32_t ReadEmuAsioFormat18(const std::string& key_name);
bool WriteEmuAsioFormat18(const std::string& key_name, uint32_t on);

// Clamps Priority to 31 (compared unsigned, so -1 too); valid when there
// are devices and each is among the table's inputs or else its outputs.
bool ValidateSettings(TAsioSettings& settings, const TDeviceTable& table);

// What an init request asks for: the settings' values where they are in
// range, else the defaults (Priority 31, BufferSize 1 = automatic).
struct TInitValues {
    uint32_t Priority;
    uint32_t BufferSize;
    uint32_t EmulateInt32;
    std::vector<uint32_t> DeviceIds;
};
TInitValues InitValues(const TAsioSettings* settings);

}  // namespace dvasio
