#include "win32/setupapi.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "machine/registry.h"
#include "win32/devinst.h"
#include "win32/handle.h"
#include "win32/rtlerror.h"

#include "device_sets.h"

using win32::detail::guid_text;

namespace {

using machine::registry::KeyId;

constexpr char16_t kClasses[] = u"Machine\\System\\CurrentControlSet\\Control\\DeviceClasses";

struct Interface {
    std::u16string path;  // "\\?\..."
    std::u16string key;   // below HKEY_LOCAL_MACHINE: the interface's key
    bool enabled = false;
    bool removed = false;  // its device is gone (no "Control" key)
};

struct InfoSet {
    GUID cls{};
    std::vector<Interface> interfaces;
};

win32::detail::LiveSets<InfoSet>& live() {
    static auto* l = new win32::detail::LiveSets<InfoSet>;
    return *l;
}

InfoSet* set_of(HDEVINFO h) { return live().find(h); }

std::u16string name_of(machine::registry::Store& store, KeyId key) {
    machine::registry::KeyInfo info;
    return NT_SUCCESS(store.query_key(key, &info)) ? info.name : std::u16string();
}

std::u16string string_value(machine::registry::Store& store, KeyId key, std::u16string_view name) {
    machine::registry::Value v;
    if (!NT_SUCCESS(store.query_value(key, name, &v)) || (v.type != REG_SZ && v.type != REG_EXPAND_SZ)) return {};
    std::u16string s(v.data.size() / 2, u'\0');
    std::memcpy(s.data(), v.data.data(), s.size() * 2);
    while (!s.empty() && s.back() == u'\0') s.pop_back();
    return s;
}

// Whether the interface is enabled; *removed: its device is gone.
bool linked(machine::registry::Store& store, KeyId key, bool* removed) {
    KeyId control;
    machine::registry::Value v;
    *removed = !NT_SUCCESS(store.open(key, u"Control", &control));
    if (*removed || !NT_SUCCESS(store.query_value(control, u"Linked", &v))) return false;
    DWORD d = 0;
    if (v.type != REG_DWORD || v.data.size() != 4) return false;
    std::memcpy(&d, v.data.data(), 4);
    return d == 1;
}

BOOL fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

const Interface* interface_of(InfoSet* s, const SP_DEVICE_INTERFACE_DATA* d) {
    if (!d || d->Reserved == 0 || d->Reserved > s->interfaces.size()) return nullptr;
    return &s->interfaces[d->Reserved - 1];
}

}  // namespace

HDEVINFO SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND, DWORD Flags) {
    if (!(Flags & DIGCF_DEVICEINTERFACE)) return win32::detail::class_device_set(ClassGuid, Enumerator, Flags);
    if (Flags & DIGCF_ALLCLASSES) {
        SetLastError(ERROR_INVALID_FLAGS);
        return INVALID_HANDLE_VALUE;
    }
    if (!ClassGuid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::shared_ptr<machine::registry::Store> store;
    NTSTATUS st = machine::registry::acquire_current(&store);
    if (!NT_SUCCESS(st)) {
        SetLastError(RtlNtStatusToDosError(st));
        return INVALID_HANDLE_VALUE;
    }
    auto set = std::make_unique<InfoSet>();
    set->cls = *ClassGuid;
    const std::u16string g = guid_text(*ClassGuid);
    KeyId cls;
    if (NT_SUCCESS(store->open(store->root(), std::u16string(kClasses) + u"\\" + g, &cls))) {
        KeyId device;
        for (ULONG i = 0; NT_SUCCESS(store->enum_key(cls, i, &device)); ++i) {
            const std::u16string device_name = name_of(*store, device);
            KeyId ref;
            for (ULONG j = 0; NT_SUCCESS(store->enum_key(device, j, &ref)); ++j) {
                const std::u16string ref_name = name_of(*store, ref);
                if (ref_name.empty() || ref_name[0] != u'#') continue;
                Interface itf;
                itf.path = string_value(*store, ref, u"SymbolicLink");
                itf.enabled = linked(*store, ref, &itf.removed);
                if (itf.path.empty() || ((Flags & DIGCF_PRESENT) && !itf.enabled)) continue;
                itf.key = u"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\" + g + u"\\" + device_name + u"\\" +
                          ref_name;
                set->interfaces.push_back(std::move(itf));
            }
        }
    }
    return live().add(std::move(set));
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    if (live().destroy(DeviceInfoSet) || win32::detail::destroy_class_device_set(DeviceInfoSet)) return TRUE;
    return fail(ERROR_INVALID_HANDLE);
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA, const GUID* InterfaceClassGuid,
                                 DWORD MemberIndex, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
    InfoSet* s = set_of(DeviceInfoSet);
    if (!s) return fail(ERROR_INVALID_HANDLE);
    if (!DeviceInterfaceData || !InterfaceClassGuid) return fail(ERROR_INVALID_PARAMETER);
    if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
    if (!(*InterfaceClassGuid == s->cls) || MemberIndex >= s->interfaces.size()) return fail(ERROR_NO_MORE_ITEMS);
    DeviceInterfaceData->InterfaceClassGuid = s->cls;
    const Interface& itf = s->interfaces[MemberIndex];
    DeviceInterfaceData->Flags = itf.enabled ? SPINT_ACTIVE : itf.removed ? SPINT_REMOVED : 0;
    DeviceInterfaceData->Reserved = MemberIndex + 1;
    return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, DWORD* RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData) {
    InfoSet* s = set_of(DeviceInfoSet);
    if (!s) return fail(ERROR_INVALID_HANDLE);
    const Interface* itf = interface_of(s, DeviceInterfaceData);
    if (!itf) return fail(ERROR_INVALID_PARAMETER);
    const DWORD need = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                          (itf->path.size() + 1) * sizeof(WCHAR));
    if (RequiredSize) *RequiredSize = need;
    if (DeviceInfoData) {
        if (DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) return fail(ERROR_INVALID_USER_BUFFER);
        DeviceInfoData->ClassGuid = s->cls;
    }
    if (!DeviceInterfaceDetailData)
        return fail(DeviceInterfaceDetailDataSize ? ERROR_INVALID_PARAMETER : ERROR_INSUFFICIENT_BUFFER);
    if (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
        return fail(ERROR_INVALID_USER_BUFFER);
    if (DeviceInterfaceDetailDataSize < need) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(DeviceInterfaceDetailData->DevicePath, itf->path.c_str(), (itf->path.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

HKEY SetupDiOpenDeviceInterfaceRegKey(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData, DWORD,
                                      REGSAM samDesired) {
    const auto invalid = reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
    InfoSet* s = set_of(DeviceInfoSet);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return invalid;
    }
    const Interface* itf = interface_of(s, DeviceInterfaceData);
    if (!itf) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return invalid;
    }
    const std::u16string path = itf->key + u"\\Device Parameters";
    HKEY key;
    LSTATUS r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, samDesired, &key);
    if (r != ERROR_SUCCESS) {
        SetLastError(static_cast<DWORD>(r));
        return invalid;
    }
    return key;
}
