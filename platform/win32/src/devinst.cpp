/*
 * Keeps devices as registry keys: one half answers SetupAPI queries from them, the other writes
 * and deletes them. class_device_set walks the Enum tree once and stores the matching instances in
 * a set. SetupDiEnumDeviceInfo then hands out a number for each member, which the calls for keys
 * and instance ids turn back into that member. install writes a driver key under Class and an
 * instance key under Enum, joined by the instance's Driver value, which remove follows to delete
 * both. A Control subkey marks an instance as present: set_present makes or deletes it, and a
 * query with DIGCF_PRESENT looks for it.
 */
#include "win32/devinst.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "base/text.h"
#include "base/winerror.h"
#include "win32/handle.h"
#include "machine/registry_defs.h"

#include "device_sets.h"

using win32::detail::guid_text;

namespace {

constexpr char16_t kEnum[] = u"SYSTEM\\CurrentControlSet\\Enum";
constexpr char16_t kClass[] = u"SYSTEM\\CurrentControlSet\\Control\\Class";

// Closes its key at the end of the scope, so the early exits in the loops below need no cleanup.
// Copies are barred because two owners would close one handle twice.
struct Key {
    HKEY h = nullptr;
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() {
        if (h) RegCloseKey(h);
    }
    // Call it once per Key: a second open would overwrite h and lose the first handle unclosed.
    bool open(HKEY base, const std::u16string& path, REGSAM sam = KEY_READ) {
        return RegOpenKeyExW(base, path.c_str(), 0, sam, &h) == ERROR_SUCCESS;
    }
};

// A missing value, a type other than REG_SZ and a failed read all give an empty string, so callers
// can't tell them from a value that is empty.
std::u16string read_string(HKEY k, const char16_t* name) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(k, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) return {};
    // size counts bytes, the string 16-bit units. "AB" stored with its terminator is 6 bytes: 4
    // units are reserved, resize leaves 3, and dropping the terminator leaves 2.
    std::u16string s(size / 2 + 1, u'\0');
    if (RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(s.data()), &size) != ERROR_SUCCESS)
        return {};
    // A registry string may be stored with or without its terminator, so trailing nulls are
    // stripped rather than one assumed.
    s.resize(size / 2);
    while (!s.empty() && s.back() == u'\0') s.pop_back();
    return s;
}

// Collects the names first, so callers open the keys after the enumeration by index is over. A
// failure of any kind ends the list, not just the end of the keys.
std::vector<std::u16string> sub_keys(HKEY k) {
    std::vector<std::u16string> r;
    for (DWORD i = 0;; ++i) {
        WCHAR name[256];
        // Set anew in each round: the call takes the room in the buffer here and replaces it with
        // the length of the name, without its terminator.
        DWORD n = 256;
        if (RegEnumKeyExW(k, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        r.emplace_back(name, n);
    }
    return r;
}

// The registry wants the size in bytes with the terminator: "AB" is passed as (2 + 1) * 2 = 6.
LSTATUS set_string(HKEY k, const char16_t* name, const std::u16string& v) {
    return RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                          static_cast<DWORD>((v.size() + 1) * 2));
}

struct Member {
    // Enumerator, device and instance joined by backslashes, which is also the path of the
    // instance's key below kEnum.
    std::u16string instance_id;
    std::u16string driver;  // "{class}\NNNN", empty when none
};

// A snapshot: members is filled before the set is listed and not changed afterwards, so a member's
// number holds for the life of the set. Later installs and removals don't show in it.
struct ClassSet {
    GUID cls{};
    std::vector<Member> members;
};

win32::detail::LiveSets<ClassSet>& live() {
    // Never deleted, so handles can still be looked up while static objects are being destroyed at
    // exit.
    static auto* l = new win32::detail::LiveSets<ClassSet>;
    return *l;
}

// The handle is only compared with the listed addresses, not dereferenced, so null or
// INVALID_HANDLE_VALUE simply gives null.
ClassSet* set_of(HDEVINFO h) { return live().find(h); }

// Reserved holds the member's index plus one, as SetupDiEnumDeviceInfo wrote it. With 3 members, 1
// to 3 are accepted and 4 is refused; 0 means the structure was never filled.
const Member* member_of(ClassSet* s, const SP_DEVINFO_DATA* d) {
    if (!d || d->cbSize != sizeof(SP_DEVINFO_DATA) || d->Reserved == 0 || d->Reserved > s->members.size())
        return nullptr;
    return &s->members[d->Reserved - 1];
}

}  // namespace

namespace win32::detail {

// A null or empty Enumerator admits every enumerator. When nothing matches, or the Enum key can't
// be opened, the result is still a valid handle, to an empty set.
HDEVINFO class_device_set(const GUID* ClassGuid, PCWSTR Enumerator, DWORD Flags) {
    // A ClassSet carries a single class GUID, which is reported for each of its members, so a
    // query across classes is refused.
    if (Flags & DIGCF_ALLCLASSES) {
        SetLastError(ERROR_INVALID_FLAGS);
        return INVALID_HANDLE_VALUE;
    }
    if (!ClassGuid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto set = std::make_unique<ClassSet>();
    set->cls = *ClassGuid;
    const std::u16string want = guid_text(*ClassGuid);
    Key root;
    if (root.open(HKEY_LOCAL_MACHINE, kEnum)) {
        for (const std::u16string& e : sub_keys(root.h)) {
            // Compared with the first level of the tree only, the part of an instance id before
            // its first backslash.
            if (Enumerator && *Enumerator && !base::iequals(e, std::u16string_view(Enumerator))) continue;
            Key ek;
            if (!ek.open(root.h, e)) continue;
            for (const std::u16string& d : sub_keys(ek.h)) {
                Key dk;
                if (!dk.open(ek.h, d)) continue;
                for (const std::u16string& i : sub_keys(dk.h)) {
                    Key ik;
                    if (!ik.open(dk.h, i)) continue;
                    // guid_text writes lower-case digits while the stored GUID may use either
                    // case, hence iequals. An instance without ClassGUID reads as empty and is
                    // left out.
                    if (!base::iequals(read_string(ik.h, u"ClassGUID"), want)) continue;
                    if (Flags & DIGCF_PRESENT) {
                        // Only the existence of the subkey counts; nothing is read from it.
                        Key control;
                        if (!control.open(ik.h, u"Control")) continue;
                    }
                    set->members.push_back({e + u"\\" + d + u"\\" + i, read_string(ik.h, u"Driver")});
                }
            }
        }
    }
    // From here the list owns the set, until destroy_class_device_set.
    return live().add(std::move(set));
}

// Frees the set too, so pointers obtained from set_of or member_of must not be used after it.
bool destroy_class_device_set(HDEVINFO h) { return live().destroy(h); }

}  // namespace win32::detail

// The caller sets cbSize first, then counts MemberIndex up from 0 until the call fails with
// ERROR_NO_MORE_ITEMS.
BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData) {
    ClassSet* s = set_of(DeviceInfoSet);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!DeviceInfoData) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (MemberIndex >= s->members.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    DeviceInfoData->ClassGuid = s->cls;
    DeviceInfoData->DevInst = MemberIndex + 1;
    // One-based, so that a zeroed structure names no member: index 0 is stored as 1, and member_of
    // subtracts the one again.
    DeviceInfoData->Reserved = MemberIndex + 1;
    return TRUE;
}

// Failure is INVALID_HANDLE_VALUE, not null, so callers must test for that. On success the caller
// owns the key and closes it with RegCloseKey. The unnamed parameter is ignored, as only the
// global scope is accepted.
HKEY SetupDiOpenDevRegKey(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Scope, DWORD,
                          DWORD KeyType, REGSAM samDesired) {
    const auto invalid = reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
    ClassSet* s = set_of(DeviceInfoSet);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return invalid;
    }
    const Member* m = member_of(s, DeviceInfoData);
    if (!m) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return invalid;
    }
    if (Scope != DICS_FLAG_GLOBAL || (KeyType != DIREG_DEV && KeyType != DIREG_DRV)) {
        SetLastError(ERROR_INVALID_FLAGS);
        return invalid;
    }
    std::u16string path;
    if (KeyType == DIREG_DRV) {
        // Without this check the path would end at the Class key itself, and that would be opened
        // in place of a driver key.
        if (m->driver.empty()) {
            SetLastError(ERROR_KEY_DOES_NOT_EXIST);
            return invalid;
        }
        path = std::u16string(kClass) + u"\\" + m->driver;
    } else {
        path = std::u16string(kEnum) + u"\\" + m->instance_id + u"\\Device Parameters";
    }
    HKEY k;
    const LSTATUS r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, samDesired, &k);
    if (r != ERROR_SUCCESS) {
        // A missing key is reported with SetupAPI's own code; other registry errors pass through
        // unchanged.
        SetLastError(r == ERROR_FILE_NOT_FOUND ? ERROR_KEY_DOES_NOT_EXIST : static_cast<DWORD>(r));
        return invalid;
    }
    return k;
}

BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, PWSTR DeviceInstanceId,
                                 DWORD DeviceInstanceIdSize, DWORD* RequiredSize) {
    ClassSet* s = set_of(DeviceInfoSet);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const Member* m = member_of(s, DeviceInfoData);
    if (!m) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Counted in characters with the terminator: the id A\B\C has 5 characters and needs 6.
    const DWORD need = static_cast<DWORD>(m->instance_id.size() + 1);
    // Stored before the buffer is checked, so a first call with a null buffer learns the size
    // although it fails.
    if (RequiredSize) *RequiredSize = need;
    if (!DeviceInstanceId || DeviceInstanceIdSize < need) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(DeviceInstanceId, m->instance_id.c_str(), need * sizeof(WCHAR));
    return TRUE;
}

namespace win32::devices {

// Returns the path of the new driver key below HKEY_LOCAL_MACHINE, or an empty string when the
// class, driver or instance key can't be made.
std::u16string install(const DeviceInstall& device) {
    const std::u16string cls = guid_text(device.class_guid);
    // The driver key: the next free number of the class.
    HKEY ck;
    DWORD disp = 0;
    const std::u16string class_path = std::u16string(kClass) + u"\\" + cls;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, class_path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, &ck, &disp) != ERROR_SUCCESS)
        return {};
    std::u16string number;
    // The first name that can't be opened is taken as free: with 0000 and 0001 in place the result
    // is 0002. If all 10000 are taken, number stays empty and the install gives up below.
    for (int n = 0; n < 10000; ++n) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%04d", n);
        HKEY probe;
        const std::u16string name = base::to_u16(buf);
        if (RegOpenKeyExW(ck, name.c_str(), 0, KEY_READ, &probe) == ERROR_SUCCESS) {
            RegCloseKey(probe);
            continue;
        }
        number = name;
        break;
    }
    HKEY dk;
    const bool made = !number.empty() && RegCreateKeyExW(ck, number.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                                         KEY_ALL_ACCESS, nullptr, &dk, &disp) == ERROR_SUCCESS;
    RegCloseKey(ck);
    if (!made) return {};
    for (const auto& [name, value] : device.driver_values) set_string(dk, name.c_str(), value);
    RegCloseKey(dk);

    HKEY ik;
    const std::u16string inst = std::u16string(kEnum) + u"\\" + device.instance_id;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, inst.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, &ik, &disp) != ERROR_SUCCESS)
        return {};
    set_string(ik, u"ClassGUID", cls);
    // The link that DIREG_DRV and remove follow, relative to kClass: the class GUID, a backslash
    // and a number such as 0002.
    set_string(ik, u"Driver", cls + u"\\" + number);
    std::u16string multi;
    // REG_MULTI_SZ ends each string with a null and the list with one more: ids A and B become 5
    // units, 10 bytes.
    for (const auto& id : device.hardware_ids) multi += id + u'\0';
    multi += u'\0';
    RegSetValueExW(ik, u"HardwareID", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.data()),
                   static_cast<DWORD>(multi.size() * 2));
    HKEY params;
    // Made empty so that a later DIREG_DEV request finds a key to open. A failure here doesn't
    // fail the install.
    if (RegCreateKeyExW(ik, u"Device Parameters", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                        &params, &disp) == ERROR_SUCCESS)
        RegCloseKey(params);
    RegCloseKey(ik);
    // Has to follow the creation of the instance key, since set_present opens that key and doesn't
    // create it.
    if (device.present) set_present(device.instance_id, true);
    return std::u16string(kClass) + u"\\" + cls + u"\\" + number;
}

// False when the instance has no key. Repeating a call with the same state succeeds, because
// creating an existing key opens it and deleting a missing one is accepted.
bool set_present(std::u16string_view instance_id, bool present) {
    const std::u16string inst = std::u16string(kEnum) + u"\\" + std::u16string(instance_id);
    Key ik;
    if (!ik.open(HKEY_LOCAL_MACHINE, inst, KEY_ALL_ACCESS)) return false;
    if (present) {
        HKEY c;
        DWORD disp = 0;
        // A volatile key isn't kept across a restart of the system, so presence has to be set
        // again then, while the installed instance itself stays.
        if (RegCreateKeyExW(ik.h, u"Control", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &c, &disp) !=
            ERROR_SUCCESS)
            return false;
        RegCloseKey(c);
        return true;
    }
    const LSTATUS r = RegDeleteTreeW(ik.h, u"Control");
    return r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND;
}

bool remove(std::u16string_view instance_id) {
    const std::u16string inst = std::u16string(kEnum) + u"\\" + std::u16string(instance_id);
    std::u16string driver;
    {
        // The inner scope closes this key before its tree is deleted. Driver must be read here
        // too, as the deletion takes the link with it.
        Key ik;
        if (!ik.open(HKEY_LOCAL_MACHINE, inst)) return false;
        driver = read_string(ik.h, u"Driver");
    }
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, inst.c_str());
    // With an empty driver the path would name the Class key rather than one driver below it.
    if (!driver.empty()) RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::u16string(kClass) + u"\\" + driver).c_str());
    return true;
}

GUID software_component_class() {
    return GUID{0x5c4c3332, 0x344d, 0x483c, {0x87, 0x39, 0x25, 0x9e, 0x93, 0x4c, 0x9c, 0xc8}};
}

// Only fills in the description; nothing reaches the registry until it is passed to install. Each
// firmware pair is a value name and its text, written to the driver key after the two fixed
// values.
DeviceInstall software_component(std::u16string manager_app,
                                 std::vector<std::pair<std::u16string, std::u16string>> firmware) {
    DeviceInstall d;
    const std::u16string id = u"SWC\\VEN_1591&GUID_{F54E9431-5371-4679-B641-549827230AB3}";
    d.instance_id = u"SWD\\DRIVERENUM\\{F54E9431-5371-4679-B641-549827230AB3}#tavrinzx8sw&1";
    d.class_guid = software_component_class();
    d.hardware_ids = {id};
    d.driver_values.emplace_back(u"MatchingDeviceId", id);
    d.driver_values.emplace_back(u"ManagerApp", std::move(manager_app));
    for (auto& fw : firmware) d.driver_values.push_back(std::move(fw));
    return d;
}

}  // namespace win32::devices
