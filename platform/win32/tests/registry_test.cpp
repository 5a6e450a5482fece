#include "win32/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/text.h"
#include "machine/registry.h"

namespace {

std::vector<BYTE> bytes(std::initializer_list<BYTE> b) { return b; }

template <class T>
std::vector<BYTE> bytes_of(const T* p, size_t n) {
    auto b = reinterpret_cast<const BYTE*>(p);
    return std::vector<BYTE>(b, b + n);
}

class RegTest : public ::testing::Test {
protected:
    void SetUp() override {
        machine::registry::set_current(machine::registry::Store::open_memory());
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"software\\dravik\\Dravik Vantor I", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key_, nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        EXPECT_EQ(RegCloseKey(key_), ERROR_SUCCESS);
        EXPECT_EQ(win32::registry::open_key_count(), keys_before_);
        machine::registry::set_current(nullptr);
    }
    void set(LPCWSTR name, DWORD type, const std::vector<BYTE>& data) {
        ASSERT_EQ(RegSetValueExW(key_, name, 0, type, data.data(), static_cast<DWORD>(data.size())), ERROR_SUCCESS);
    }

    size_t keys_before_ = win32::registry::open_key_count();
    HKEY key_ = nullptr;
};

TEST_F(RegTest, CurrentUserIsTheSimulatedUsersKey) {
    std::u16string path = std::u16string(machine::registry::kSimulatedUserSid) + u"\\SOFTWARE\\Dravik\\dravik vantor i";
    HKEY k;
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, path.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
    RegCloseKey(k);
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(k);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\clsid", 0, KEY_READ, &k), ERROR_SUCCESS);
    RegCloseKey(k);
}

TEST_F(RegTest, OpenCreateErrors) {
    HKEY k = nullptr;
    DWORD disp = 0;
    struct Case {
        const char* what;
        HKEY base;
        const char16_t* sub;
        LSTATUS result;
    } cases[] = {
        {"missing", HKEY_LOCAL_MACHINE, u"SOFTWARE\\NoSuch\\Key", ERROR_FILE_NOT_FOUND},
        {"leading backslash", HKEY_LOCAL_MACHINE, u"\\SOFTWARE", ERROR_BAD_PATHNAME},
        {"empty component", HKEY_LOCAL_MACHINE, u"SOFTWARE\\\\Classes", ERROR_INVALID_NAME},
        {"bad handle", reinterpret_cast<HKEY>(0x1234), u"x", ERROR_INVALID_HANDLE},
        {"null handle", nullptr, u"x", ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RegOpenKeyExW(c.base, c.sub, 0, KEY_READ, &k), c.result) << c.what;
    }
    // A trailing backslash is ignored; the whole path is created.
    ASSERT_EQ(RegCreateKeyExW(key_, u"General\\Deep\\", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disp),
              ERROR_SUCCESS);
    EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
    RegCloseKey(k);
    ASSERT_EQ(RegCreateKeyExW(key_, u"GENERAL\\deep", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disp),
              ERROR_SUCCESS);
    EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST_F(RegTest, VolatileKeysVanishAtBoot) {
    HKEY marker, child;
    ASSERT_EQ(RegCreateKeyExW(key_, u"GdiResPatched", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                              &marker, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegCreateKeyExW(marker, u"child", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &child,
                              nullptr),
              ERROR_CHILD_MUST_BE_VOLATILE);
    set(u"GDIProcessHandleQuota", REG_DWORD, bytes({0x20, 0x4E, 0, 0}));
    ASSERT_EQ(machine::registry::current()->boot(), ERROR_SUCCESS);
    DWORD n = 0;
    EXPECT_EQ(RegQueryInfoKeyW(marker, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_KEY_DELETED);
    RegCloseKey(marker);
    HKEY k;
    EXPECT_EQ(RegOpenKeyExW(key_, u"GdiResPatched", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
    DWORD v = 0, size = sizeof v;
    EXPECT_EQ(RegGetValueW(key_, nullptr, u"GDIProcessHandleQuota", RRF_RT_REG_DWORD, nullptr, &v, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(v, 20000u);
}

TEST_F(RegTest, AccessRightsOfTheHandle) {
    set(u"v", REG_DWORD, bytes({1, 0, 0, 0}));
    HKEY ro, wo;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"software\\dravik\\Dravik Vantor I", 0, KEY_READ, &ro), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"software\\dravik\\Dravik Vantor I", 0, KEY_SET_VALUE, &wo),
              ERROR_SUCCESS);
    DWORD d = 5, size = 4, type;
    BYTE buf[4];
    EXPECT_EQ(RegSetValueExW(ro, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&d), 4), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(ro, u"v"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegQueryValueExW(ro, u"v", nullptr, &type, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(wo, u"v", nullptr, &type, buf, &size), ERROR_ACCESS_DENIED);
    WCHAR name[16];
    DWORD chars = 16;
    EXPECT_EQ(RegEnumKeyExW(wo, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegSetValueExW(wo, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&d), 4), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTreeW(ro, nullptr), ERROR_ACCESS_DENIED);
    HKEY all;  // generic rights map to key rights
    ASSERT_EQ(RegOpenKeyExW(key_, nullptr, 0, GENERIC_READ | GENERIC_WRITE, &all), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(all, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&d), 4), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(all, u"v", nullptr, &type, buf, &size), ERROR_SUCCESS);
    for (HKEY h : {ro, wo, all}) RegCloseKey(h);
}

// RegSetValueExW stores any type and size; RegGetValueW checks them on reading.
TEST_F(RegTest, GetValueTypeAndSizeChecks) {
    set(u"dword", REG_DWORD, bytes({1, 0, 0, 0}));
    set(u"short dword", REG_DWORD, bytes({1, 0}));
    set(u"qword", REG_QWORD, bytes({1, 0, 0, 0, 0, 0, 0, 0}));
    set(u"bin4", REG_BINARY, bytes({1, 2, 3, 4}));
    set(u"bin8", REG_BINARY, bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    set(u"bin5", REG_BINARY, bytes({1, 2, 3, 4, 5}));
    set(u"sz", REG_SZ, bytes_of(u"ab", 6));
    set(u"sz unterminated", REG_SZ, bytes_of(u"ab", 4));
    set(u"multi unterminated", REG_MULTI_SZ, bytes_of(u"a\0b", 6));
    set(u"expand", REG_EXPAND_SZ, bytes_of(u"%ZX_REG_TEST%\\x", 32));
    set(u"none", REG_NONE, {});
    setenv("ZX_REG_TEST", "C:\\Tavrin", 1);

    struct Case {
        const char16_t* name;
        DWORD flags;
        LSTATUS result;
        DWORD type;
        std::vector<BYTE> data;  // on success
    } cases[] = {
        {u"dword", RRF_RT_REG_DWORD, ERROR_SUCCESS, REG_DWORD, {1, 0, 0, 0}},
        {u"dword", RRF_RT_DWORD, ERROR_SUCCESS, REG_DWORD, {1, 0, 0, 0}},
        {u"dword", RRF_RT_REG_SZ, ERROR_UNSUPPORTED_TYPE, 0, {}},
        {u"dword", RRF_RT_ANY, ERROR_SUCCESS, REG_DWORD, {1, 0, 0, 0}},
        {u"short dword", RRF_RT_REG_DWORD, ERROR_DATATYPE_MISMATCH, 0, {}},
        {u"short dword", RRF_RT_ANY, ERROR_DATATYPE_MISMATCH, 0, {}},
        {u"qword", RRF_RT_QWORD, ERROR_SUCCESS, REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}},
        {u"qword", RRF_RT_DWORD, ERROR_UNSUPPORTED_TYPE, 0, {}},
        {u"bin4", RRF_RT_DWORD, ERROR_SUCCESS, REG_BINARY, {1, 2, 3, 4}},
        {u"bin5", RRF_RT_DWORD, ERROR_DATATYPE_MISMATCH, 0, {}},
        {u"bin8", RRF_RT_QWORD, ERROR_SUCCESS, REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8}},
        {u"bin8", RRF_RT_DWORD, ERROR_DATATYPE_MISMATCH, 0, {}},
        {u"bin5", RRF_RT_REG_BINARY, ERROR_SUCCESS, REG_BINARY, {1, 2, 3, 4, 5}},
        {u"bin5", RRF_RT_ANY, ERROR_SUCCESS, REG_BINARY, {1, 2, 3, 4, 5}},
        {u"sz", RRF_RT_REG_SZ, ERROR_SUCCESS, REG_SZ, bytes_of(u"ab", 6)},
        {u"sz unterminated", RRF_RT_REG_SZ, ERROR_SUCCESS, REG_SZ, bytes_of(u"ab", 6)},
        {u"multi unterminated", RRF_RT_REG_MULTI_SZ, ERROR_SUCCESS, REG_MULTI_SZ, bytes_of(u"a\0b\0", 10)},
        {u"expand", RRF_RT_REG_SZ, ERROR_SUCCESS, REG_SZ, bytes_of(u"C:\\Tavrin\\x", 24)},
        {u"expand", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, ERROR_SUCCESS, REG_EXPAND_SZ,
         bytes_of(u"%ZX_REG_TEST%\\x", 32)},
        {u"expand", RRF_RT_REG_EXPAND_SZ, ERROR_INVALID_PARAMETER, 0, {}},
        {u"expand", RRF_RT_REG_SZ | RRF_NOEXPAND, ERROR_UNSUPPORTED_TYPE, 0, {}},
        {u"none", RRF_RT_REG_NONE, ERROR_SUCCESS, REG_NONE, {}},
        {u"missing", RRF_RT_ANY, ERROR_FILE_NOT_FOUND, 0, {}},
        {u"dword", 0, ERROR_INVALID_PARAMETER, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(base::to_utf8(c.name) + " flags " + std::to_string(c.flags));
        BYTE buf[64];
        std::memset(buf, 0xEE, sizeof buf);
        DWORD type = 0xDEAD, size = sizeof buf;
        ASSERT_EQ(RegGetValueW(key_, nullptr, c.name, c.flags, &type, buf, &size), c.result);
        if (c.result != ERROR_SUCCESS) continue;
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(std::vector<BYTE>(buf, buf + size), c.data);
        // Size query and the too-small buffer give the same size.
        DWORD need = 0;
        ASSERT_EQ(RegGetValueW(key_, nullptr, c.name, c.flags, nullptr, nullptr, &need), ERROR_SUCCESS);
        EXPECT_EQ(need, c.data.size());
        if (need) {
            DWORD small = need - 1;
            EXPECT_EQ(RegGetValueW(key_, nullptr, c.name, c.flags | RRF_ZEROONFAILURE, nullptr, buf, &small),
                      ERROR_MORE_DATA);
            EXPECT_EQ(small, need);
            EXPECT_EQ(buf[0], 0) << "zeroed on failure";
        }
    }
    unsetenv("ZX_REG_TEST");
    // Through a sub-key.
    DWORD v = 0, size = 4;
    EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"software\\dravik\\Dravik Vantor I", u"DWORD", RRF_RT_DWORD, nullptr,
                           &v, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(v, 1u);
}

TEST_F(RegTest, QueryValueBufferProtocol) {
    set(u"ManagerApp", REG_SZ, bytes_of(u"C:\\x.exe", 18));
    DWORD type = 0, size = 0;
    ASSERT_EQ(RegQueryValueExW(key_, u"managerapp", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(size, 18u);
    BYTE buf[32];
    size = 17;
    EXPECT_EQ(RegQueryValueExW(key_, u"ManagerApp", nullptr, &type, buf, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 18u);
    size = 18;
    ASSERT_EQ(RegQueryValueExW(key_, u"ManagerApp", nullptr, &type, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::vector<BYTE>(buf, buf + 18), bytes_of(u"C:\\x.exe", 18));
    EXPECT_EQ(RegQueryValueExW(key_, u"ManagerApp", nullptr, &type, buf, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegQueryValueExW(key_, u"Missing", nullptr, &type, buf, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegSetValueExW(key_, u"x", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
    // The default value.
    set(nullptr, REG_SZ, bytes_of(u"d", 4));
    size = sizeof buf;
    EXPECT_EQ(RegQueryValueExW(key_, u"", nullptr, &type, buf, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 4u);
}

TEST_F(RegTest, EnumerationOrderNamesAndBuffers) {
    for (auto n : {u"FW_4980", u"ManagerApp", u"State", u"fw_4780"}) set(n, REG_DWORD, bytes({0, 0, 0, 0}));
    set(u"MANAGERAPP", REG_SZ, bytes_of(u"C:\\p.exe", 18));  // keeps its place and spelling
    std::vector<std::u16string> names;
    WCHAR name[32];
    DWORD i = 0;
    for (;; ++i) {
        DWORD chars = 32;
        LSTATUS r = RegEnumValueW(key_, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(r, ERROR_SUCCESS);
        names.emplace_back(name, chars);
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"FW_4980", u"ManagerApp", u"State", u"fw_4780"}));

    DWORD chars = 10;  // "ManagerApp" needs 11 with its terminator
    EXPECT_EQ(RegEnumValueW(key_, 1, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    chars = 11;
    BYTE data[32];
    DWORD type, size = 17;
    EXPECT_EQ(RegEnumValueW(key_, 1, name, &chars, nullptr, &type, data, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 18u);
    chars = 11;
    size = 18;
    ASSERT_EQ(RegEnumValueW(key_, 1, name, &chars, nullptr, &type, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(chars, 10u);
    EXPECT_EQ(type, REG_SZ);

    HKEY k;
    for (auto n : {u"OpenWindows", u"HotKeys", u"General"}) {
        ASSERT_EQ(RegCreateKeyExW(key_, n, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
        RegCloseKey(k);
    }
    names.clear();
    for (i = 0;; ++i) {
        chars = 32;
        FILETIME ft{};
        LSTATUS r = RegEnumKeyExW(key_, i, name, &chars, nullptr, nullptr, nullptr, &ft);
        if (r == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(r, ERROR_SUCCESS);
        EXPECT_NE(ft.dwHighDateTime, 0u);
        names.emplace_back(name, chars);
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"General", u"HotKeys", u"OpenWindows"}));
    chars = 7;
    EXPECT_EQ(RegEnumKeyExW(key_, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

    DWORD subkeys, max_sub, values, max_name, max_data;
    ASSERT_EQ(RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, &subkeys, &max_sub, nullptr, &values, &max_name,
                               &max_data, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeys, 3u);
    EXPECT_EQ(max_sub, 11u);
    EXPECT_EQ(values, 4u);
    EXPECT_EQ(max_name, 10u);
    EXPECT_EQ(max_data, 18u);
}

TEST_F(RegTest, DeletingKeys) {
    HKEY snaps, deep;
    ASSERT_EQ(RegCreateKeyExW(key_, u"Snaps\\Snaps#001\\Mixer", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &deep, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(key_, u"Snaps", 0, KEY_ALL_ACCESS, &snaps), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(key_, u"Snaps"), ERROR_ACCESS_DENIED);  // has sub-keys
    EXPECT_EQ(RegDeleteKeyW(key_, u"Nope"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTreeW(key_, u"Snaps\\Nope"), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(RegDeleteTreeW(key_, u"Snaps"), ERROR_SUCCESS);
    DWORD v = 1;
    EXPECT_EQ(RegSetValueExW(deep, u"x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_KEY_DELETED);
    EXPECT_EQ(RegFlushKey(snaps), ERROR_KEY_DELETED);
    RegCloseKey(deep);
    RegCloseKey(snaps);

    // RegDeleteTreeW without a sub-key empties the key but keeps it.
    set(u"a", REG_DWORD, bytes({1, 0, 0, 0}));
    ASSERT_EQ(RegCreateKeyExW(key_, u"x\\y", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &deep, nullptr), ERROR_SUCCESS);
    RegCloseKey(deep);
    ASSERT_EQ(RegDeleteTreeW(key_, nullptr), ERROR_SUCCESS);
    DWORD subkeys = 9, values = 9;
    ASSERT_EQ(RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeys, 0u);
    EXPECT_EQ(values, 0u);
    EXPECT_EQ(RegFlushKey(key_), ERROR_SUCCESS);

    ASSERT_EQ(RegCreateKeyExW(key_, u"leaf", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &deep, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyExW(key_, u"LEAF", KEY_WOW64_64KEY, 0), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(deep, u"x"), ERROR_KEY_DELETED);
    RegCloseKey(deep);
}

TEST(RegDamagedStore, GivesBadDb) {
    char tmpl[] = "/tmp/zxregw-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    FILE* f = fopen((dir + "/registry.db").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs(std::string(4096, 'j').c_str(), f);
    fclose(f);
    setenv("ZX8_MACHINE", dir.c_str(), 1);
    machine::registry::set_current(nullptr);
    HKEY k;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &k), ERROR_BADDB);  // STATUS_REGISTRY_CORRUPT
    unsetenv("ZX8_MACHINE");
    std::remove((dir + "/registry.db").c_str());
    std::remove(dir.c_str());
}

}  // namespace
