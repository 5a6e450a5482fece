/*
 * Writes, removes and lists ASIO driver registrations in the Windows registry. Registering fills
 * the COM class key first and the driver list entry last, so a failure on the way leaves no list
 * entry pointing at a class that was not written. Listing walks the driver list alone and does not
 * look at the class keys.
 */
#include "asiosdk/registration.h"

#include "base/text.h"
#include "com/guid.h"
#include "win32/registry.h"

namespace asiosdk {
namespace {

constexpr char16_t kDriverList[] = u"SOFTWARE\\ASIO";

// REG_SZ sizes are in bytes and include the terminating NUL: "Apartment" has 9 characters and is
// stored as 20 bytes. A null name sets the key's default value.
LONG set_string(HKEY key, const char16_t* name, const std::u16string& value) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
}

// Opens the key when it already exists, so registering again overwrites the values in place.
LONG create(HKEY root, const std::u16string& path, HKEY* key) {
    return RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key, nullptr);
}

std::u16string clsid_key(const GUID& clsid) { return u"CLSID\\" + com::format_guid(clsid); }

}  // namespace

LONG register_driver(const DriverRegistration& driver) {
    HKEY key = nullptr;
    LONG r = create(HKEY_CLASSES_ROOT, clsid_key(driver.clsid), &key);
    if (r != ERROR_SUCCESS) return r;
    r = set_string(key, nullptr, driver.description);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS) return r;
    r = create(HKEY_CLASSES_ROOT, clsid_key(driver.clsid) + u"\\InprocServer32", &key);
    if (r != ERROR_SUCCESS) return r;
    r = set_string(key, nullptr, driver.library);
    if (r == ERROR_SUCCESS) r = set_string(key, u"ThreadingModel", u"Apartment");
    RegCloseKey(key);
    if (r != ERROR_SUCCESS) return r;
    r = create(HKEY_LOCAL_MACHINE, std::u16string(kDriverList) + u"\\" + driver.name, &key);
    if (r != ERROR_SUCCESS) return r;
    r = set_string(key, u"CLSID", com::format_guid(driver.clsid));
    if (r == ERROR_SUCCESS) r = set_string(key, u"Description", driver.description);
    RegCloseKey(key);
    return r;
}

LONG unregister_driver(const std::u16string& name, const GUID& clsid) {
    // Deletes the whole tree, since the class key has the InprocServer32 sub-key beneath it.
    LONG a = RegDeleteTreeW(HKEY_CLASSES_ROOT, clsid_key(clsid).c_str());
    if (a == ERROR_FILE_NOT_FOUND) a = ERROR_SUCCESS;
    LONG b = RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::u16string(kDriverList) + u"\\" + name).c_str());
    if (b == ERROR_FILE_NOT_FOUND) b = ERROR_SUCCESS;
    // Both deletions have been attempted by now; if both failed, the class key's error is the one
    // returned.
    return a != ERROR_SUCCESS ? a : b;
}

std::vector<InstalledDriver> installed_drivers() {
    std::vector<InstalledDriver> out;
    HKEY list = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDriverList, 0, KEY_READ, &list) != ERROR_SUCCESS) return out;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        DWORD cch = 256;
        if (RegEnumKeyExW(list, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        InstalledDriver d;
        // On return cch holds the name's length without the NUL.
        d.name.assign(name, cch);
        WCHAR text[256];
        DWORD size = sizeof text;
        if (RegGetValueW(list, name, u"CLSID", RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS) continue;
        auto clsid = com::parse_guid(std::u16string_view(text, base::wcslen16(text)));
        if (!clsid) continue;
        d.clsid = *clsid;
        // The previous call replaced size with the byte count it returned, so the full capacity is
        // restored. A missing description leaves the field empty and the driver still listed.
        size = sizeof text;
        if (RegGetValueW(list, name, u"Description", RRF_RT_REG_SZ, nullptr, text, &size) == ERROR_SUCCESS)
            d.description.assign(text, base::wcslen16(text));
        out.push_back(std::move(d));
    }
    RegCloseKey(list);
    return out;
}

}  // namespace asiosdk
