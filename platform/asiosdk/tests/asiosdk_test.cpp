/*
 * Runs a driver registration through its whole life: register, inspect the raw registry values,
 * list, unregister, and unregister again. Raw reads check the layout independently of the listing
 * function. The steps share one registry state and depend on their order.
 */
#include <gtest/gtest.h>

#include "asiosdk/registration.h"
#include "com/guid.h"
#include "win32/registry.h"

namespace {

constexpr GUID kClsid = {0xF54E9431, 0x5371, 0x4679, {0xB6, 0x41, 0x54, 0x98, 0x27, 0x23, 0x0A, 0xB3}};

std::u16string read_string(HKEY root, const std::u16string& key, const char16_t* value) {
    WCHAR text[256];
    DWORD size = sizeof text;
    if (RegGetValueW(root, key.c_str(), value, RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS) return u"<none>";
    return text;
}

TEST(AsioRegistration, LaysDownTheClassAndTheDriverListAndRemovesThem) {
    asiosdk::DriverRegistration d{u"Tavrin ZX8", kClsid, u"Tavrin ZX8 ASIO", u"C:\\Windows\\System32\\DVASIO11-64.dll"};
    ASSERT_EQ(asiosdk::register_driver(d), ERROR_SUCCESS);
    // A key without a class id is no installed driver.
    HKEY stray = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO\\Broken", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &stray, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(stray);

    // Spelled out by hand instead of calling format_guid, so the braces, digit grouping and upper
    // case are checked too.
    const std::u16string clsid = u"CLSID\\{F54E9431-5371-4679-B641-549827230AB3}";
    EXPECT_EQ(read_string(HKEY_CLASSES_ROOT, clsid + u"\\InprocServer32", nullptr),
              u"C:\\Windows\\System32\\DVASIO11-64.dll");
    EXPECT_EQ(read_string(HKEY_CLASSES_ROOT, clsid + u"\\InprocServer32", u"ThreadingModel"), u"Apartment");
    EXPECT_EQ(read_string(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO\\Tavrin ZX8", u"CLSID"),
              u"{F54E9431-5371-4679-B641-549827230AB3}");
    // HKEY_CLASSES_ROOT is the machine's SOFTWARE\Classes.
    EXPECT_EQ(read_string(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes\\" + clsid, nullptr), u"Tavrin ZX8 ASIO");

    auto installed = asiosdk::installed_drivers();
    // Fatal on mismatch because the next lines index element 0. A count of one also shows that the
    // stray key was skipped.
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].name, u"Tavrin ZX8");
    EXPECT_EQ(installed[0].clsid, kClsid);
    EXPECT_EQ(installed[0].description, u"Tavrin ZX8 ASIO");

    ASSERT_EQ(asiosdk::unregister_driver(u"Tavrin ZX8", kClsid), ERROR_SUCCESS);
    // The stray key is still present here, yet the list must be empty.
    EXPECT_TRUE(asiosdk::installed_drivers().empty());
    EXPECT_EQ(read_string(HKEY_CLASSES_ROOT, clsid + u"\\InprocServer32", nullptr), u"<none>");
    EXPECT_EQ(asiosdk::unregister_driver(u"Tavrin ZX8", kClsid), ERROR_SUCCESS) << "nothing left to remove";
}

}  // namespace
