// Device-interface sets (SetupAPI): the interfaces of a class as the
// machine registry lists them, their "\\?\..." paths, and their "Device
// Parameters" keys. The registry is the machine's (machine/registry.h), so
// a program enumerates in-process and under simhost alike.
//
//   HDEVINFO set = SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
//   SP_DEVICE_INTERFACE_DATA d{sizeof d};
//   for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &cls, i, &d); ++i) {
//       DWORD need = 0;
//       SetupDiGetDeviceInterfaceDetailW(set, &d, nullptr, 0, &need, nullptr);   // ERROR_INSUFFICIENT_BUFFER
//       ... allocate need bytes, cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W), call again ...
//       CreateFileW(detail->DevicePath, ...);
//   }
//   SetupDiDestroyDeviceInfoList(set);
//
// A set without DIGCF_DEVICEINTERFACE holds device instances (win32/devinst.h).
// In an interface set (DIGCF_DEVICEINTERFACE) DIGCF_PRESENT
// keeps the enabled interfaces (their "Control\Linked" value is 1). Without
// it the set also holds the disabled ones: a member's Flags are
// SPINT_ACTIVE when enabled, SPINT_REMOVED when its device is gone (the
// interface has no "Control" key), else 0 (disabled on a device that is
// still there, as after a failed start). The set is taken when it is
// made; interfaces come in the registry's key order.
#pragma once

#include "base/types.h"
#include "win32/registry.h"

using HDEVINFO = void*;

constexpr DWORD DIGCF_DEFAULT = 0x00000001;
constexpr DWORD DIGCF_PRESENT = 0x00000002;
constexpr DWORD DIGCF_ALLCLASSES = 0x00000004;
constexpr DWORD DIGCF_PROFILE = 0x00000008;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x00000010;

constexpr DWORD SPINT_ACTIVE = 0x00000001;
constexpr DWORD SPINT_DEFAULT = 0x00000002;
constexpr DWORD SPINT_REMOVED = 0x00000004;

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;
static_assert(sizeof(SP_DEVINFO_DATA) == 32);

struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;  // SPINT_ACTIVE when enabled
    ULONG_PTR Reserved;
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32);

struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
    DWORD cbSize;  // sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W), 8
    WCHAR DevicePath[1];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_W = SP_DEVICE_INTERFACE_DETAIL_DATA_W*;
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8);

// INVALID_HANDLE_VALUE with ERROR_INVALID_FLAGS with DIGCF_ALLCLASSES, ERROR_INVALID_PARAMETER without a class.
HDEVINFO SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent, DWORD Flags);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
// FALSE with ERROR_NO_MORE_ITEMS past the last one; ERROR_INVALID_USER_BUFFER
// for a wrong cbSize.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                 const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                 PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
// RequiredSize receives the bytes the detail needs; a buffer that is too
// small gives ERROR_INSUFFICIENT_BUFFER. DeviceInfoData, when given, gets
// the interface's class.
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                      DWORD DeviceInterfaceDetailDataSize, DWORD* RequiredSize,
                                      PSP_DEVINFO_DATA DeviceInfoData);
// The interface's "Device Parameters" key; INVALID_HANDLE_VALUE (as an
// HKEY) with the registry's error on failure.
HKEY SetupDiOpenDeviceInterfaceRegKey(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                      DWORD Reserved, REGSAM samDesired);
