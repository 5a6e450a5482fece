#include <gtest/gtest.h>

#include <cstring>

#include "base/text.h"
#include "settings.h"
#include "win32/registry.h"

namespace dvasio {
namespace {

const std::string kKey = SettingsKeyName("Tavrin ZX8", "C:\\Studio\\host.exe");

void set_raw(const char16_t* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    std::u16string path = u"Software\\dravik\\ASIO\\" + base::from_codepage(kKey, 1252);
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
}

void set_dword(const char16_t* name, uint32_t v) { set_raw(name, REG_DWORD, &v, 4); }

TEST(AsioSettings, KeyNamePerProductAndHostPath) {
    EXPECT_EQ(kKey, "Tavrin ZX8\\C:/Studio/host.exe");
    EXPECT_NE(SettingsKeyName("Tavrin ZX8", "C:\\Other\\host.exe"), kKey) << "same program in another folder";
    // The running program's own path, whole.
    std::string own = SettingsKeyName("Tavrin ZX8");
    EXPECT_EQ(own.rfind("Tavrin ZX8\\", 0), 0u);
    EXPECT_NE(own.find("dvasio11_tests"), std::string::npos) << own;
    EXPECT_EQ(own.find('\\', 11), std::string::npos) << own;
}

TEST(AsioSettings, NoKeyMeansDynamicAllocationWithDefaults) {
    EXPECT_FALSE(ReadSettings(kKey).has_value());
    EXPECT_EQ(ReadPrefSRate(kKey), 44100u);
    EXPECT_EQ(ReadPrefCsrc(kKey), -1);
    EXPECT_EQ(ReadDevSelMode(kKey), 0u);
    TInitValues v = InitValues(nullptr);
    EXPECT_EQ(v.Priority, 31u);
    EXPECT_EQ(v.BufferSize, 1u) << "automatic";
    EXPECT_EQ(v.EmulateInt32, 0u);
    EXPECT_TRUE(v.DeviceIds.empty());
}

TEST(AsioSettings, DevListDecidesWhetherThereIsARecord) {
    const uint32_t ids[2] = {0x47800000, 0x47800005};
    struct Case {
        const char* what;
        DWORD type;
        DWORD size;
        bool record;
    } cases[] = {
        {"two ids", REG_BINARY, 8, true},
        {"empty list", REG_BINARY, 0, true},
        {"six bytes", REG_BINARY, 6, false},
        {"not binary", REG_DWORD, 4, false},
    };
    for (const Case& c : cases) {
        RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\dravik");
        set_raw(u"DevList", c.type, ids, c.size);
        auto s = ReadSettings(kKey);
        ASSERT_EQ(s.has_value(), c.record) << c.what;
        if (!s) continue;
        EXPECT_EQ(s->Count(), c.size / 4) << c.what;
        // Missing values keep 0, -1, 0.
        EXPECT_EQ(s->BufferSize, 0u);
        EXPECT_EQ(s->Priority, 0xFFFFFFFFu);
        EXPECT_EQ(s->EmuAsioFormat18, 0u);
    }
    auto s = ReadSettings(kKey);
    EXPECT_FALSE(s.has_value());
    set_raw(u"DevList", REG_BINARY, ids, 8);
    set_dword(u"Priority", 12);
    set_dword(u"BufferSize", 256);
    set_dword(u"EmuAsioFormat18", 1);
    s = ReadSettings(kKey);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->DeviceIds, (std::vector<uint32_t>{0x47800000, 0x47800005}));
    EXPECT_EQ(s->Priority, 12u);
    EXPECT_EQ(s->BufferSize, 256u);
    EXPECT_EQ(s->EmuAsioFormat18, 1u);
}

TEST(AsioSettings, PreferredRateClockAndModeReadWithTheirDefaults) {
    struct Case {
        uint32_t stored;
        uint32_t read;
    } rates[] = {{3000, 44100}, {4000, 4000}, {48000, 48000}, {192000, 192000}, {192001, 44100}};
    for (const Case& c : rates) {
        ASSERT_TRUE(WritePrefSRate(kKey, c.stored));
        EXPECT_EQ(ReadPrefSRate(kKey), c.read) << c.stored;
    }
    set_raw(u"PrefSRate", REG_BINARY, "\x80\xBB\x00\x00", 4);
    EXPECT_EQ(ReadPrefSRate(kKey), 44100u) << "another type counts as missing";
    ASSERT_TRUE(WritePrefCsrc(kKey, 2));
    EXPECT_EQ(ReadPrefCsrc(kKey), 2);
    for (uint32_t mode : {0u, 1u, 2u, 0xFFFFFFFFu}) {
        set_dword(u"DevSelMode", mode);
        EXPECT_EQ(ReadDevSelMode(kKey), mode == 1 ? 1u : 0u) << mode;
    }
}

TEST(AsioSettings, WriteStoresTheRecordAndReadsItBack) {
    TAsioSettings s;
    s.BufferSize = 128;
    s.Priority = 20;
    s.DeviceIds = {0x47800001, 0x47800004, 0x47800008};
    ASSERT_TRUE(WriteSettings(kKey, s));
    auto back = ReadSettings(kKey);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
    // Each id as a little-endian u32.
    uint8_t raw[16];
    DWORD size = sizeof raw;
    std::u16string path = u"Software\\dravik\\ASIO\\" + base::from_codepage(kKey, 1252);
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, path.c_str(), u"DevList", RRF_RT_REG_BINARY, nullptr, raw, &size),
              ERROR_SUCCESS);
    ASSERT_EQ(size, 12u);
    EXPECT_EQ(raw[0], 0x01);
    EXPECT_EQ(raw[3], 0x47);
}

TEST(AsioSettings, ValidationAndTheValuesInitAsksFor) {
    TDeviceTable table{{{0x47800000, "In 1/2"}}, {{0x47800004, "Out 1/2"}}};
    struct Case {
        std::vector<uint32_t> ids;
        uint32_t priority;
        bool valid;
        uint32_t priority_after;
    } cases[] = {
        {{0x47800000, 0x47800004}, 5, true, 5},
        {{0x47800004}, 40, true, 31},
        {{0x47800000, 0x47800009}, 0xFFFFFFFFu, false, 31},
        {{}, 31, false, 31},
    };
    for (const Case& c : cases) {
        TAsioSettings s;
        s.DeviceIds = c.ids;
        s.Priority = c.priority;
        EXPECT_EQ(ValidateSettings(s, table), c.valid) << c.ids.size();
        EXPECT_EQ(s.Priority, c.priority_after);
        EXPECT_EQ(s.DeviceIds, c.ids) << "an invalid record is kept as it is";
    }

    struct InitCase {
        uint32_t priority, buffer_size, emulate;
        uint32_t want_priority, want_size, want_emulate;
    } inits[] = {
        {0xFFFFFFFFu, 0, 0, 31, 1, 0},  // a record made for a new application
        {7, 256, 2, 7, 256, 1},
        {32, 40000, 0, 31, 1, 0},
        {31, 1, 1, 31, 1, 1},
    };
    for (const InitCase& c : inits) {
        TAsioSettings s;
        s.Priority = c.priority;
        s.BufferSize = c.buffer_size;
        s.EmuAsioFormat18 = c.emulate;
        TInitValues v = InitValues(&s);
        EXPECT_EQ(v.Priority, c.want_priority) << c.priority;
        EXPECT_EQ(v.BufferSize, c.want_size) << c.buffer_size;
        EXPECT_EQ(v.EmulateInt32, c.want_emulate);
    }
}

}  // namespace
}  // namespace dvasio
