// Device instances of the simulated PC and SetupAPI's class-device sets.
//
// A device instance, in the registry (HKLM\SYSTEM\CurrentControlSet):
//   Enum\<instance id>               "ClassGUID" (REG_SZ, "{...}" lower case),
//                                    "HardwareID" (REG_MULTI_SZ),
//                                    "Driver" (REG_SZ, "{class}\NNNN")
//   Enum\<instance id>\Control       volatile: the device is present
//   Enum\<instance id>\Device Parameters   the device key (DIREG_DEV)
//   Control\Class\{class}\NNNN       the driver key (DIREG_DRV)
// An instance id has three parts, "<enumerator>\<device>\<instance>".
//
//   HDEVINFO set = SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_PRESENT);
//   SP_DEVINFO_DATA d{sizeof d};
//   for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &d); ++i) {
//       HKEY k = SetupDiOpenDevRegKey(set, &d, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
//       ...
//   }
//   SetupDiDestroyDeviceInfoList(set);
//
// A set without DIGCF_DEVICEINTERFACE (win32/setupapi.h) holds the device
// instances of the class in the registry's key order, with DIGCF_PRESENT
// only the present ones; it is taken when it is made.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "win32/setupapi.h"

constexpr DWORD DICS_FLAG_GLOBAL = 0x00000001;
constexpr DWORD DICS_FLAG_CONFIGSPECIFIC = 0x00000002;
constexpr DWORD DIREG_DEV = 0x00000001;
constexpr DWORD DIREG_DRV = 0x00000002;
// SetupAPI's own code for a device without the key asked for.
constexpr DWORD ERROR_KEY_DOES_NOT_EXIST = 0xE0000208u;

// FALSE with ERROR_NO_MORE_ITEMS past the last device; ERROR_INVALID_USER_BUFFER
// for a wrong cbSize.
BOOL SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData);
// Opens (never creates) the device's driver or device key; INVALID_HANDLE_VALUE
// (as an HKEY) with the error: ERROR_INVALID_FLAGS for another scope or key
// type, ERROR_KEY_DOES_NOT_EXIST when the device has no such key.
HKEY SetupDiOpenDevRegKey(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, DWORD Scope, DWORD HwProfile,
                          DWORD KeyType, REGSAM samDesired);
// The instance id of a member.
BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, PWSTR DeviceInstanceId,
                                 DWORD DeviceInstanceIdSize, DWORD* RequiredSize);

namespace win32::devices {

// What an installed device is: the machine side (a driver package install,
// a test) writes it.
struct DeviceInstall {
    std::u16string instance_id;  // "SWD\DRIVERENUM\..."
    GUID class_guid{};
    std::vector<std::u16string> hardware_ids;
    // String values of the driver key, in order.
    std::vector<std::pair<std::u16string, std::u16string>> driver_values;
    bool present = true;
};

// Writes the instance and its driver key (the next free "NNNN" of the
// class); returns the driver key's path below HKEY_LOCAL_MACHINE, empty
// on a registry failure.
std::u16string install(const DeviceInstall& device);
// Removes the instance and its driver key; false when there is none.
bool remove(std::u16string_view instance_id);
// Marks the instance present or not; false when there is none.
bool set_present(std::u16string_view instance_id, bool present);

// The software component of the card line's driver package: class
// {5c4c3332-344d-483c-8739-259e934c9cc8}, matching id
// "SWC\VEN_1591&GUID_{F54E9431-5371-4679-B641-549827230AB3}", "ManagerApp"
// and the "FW_" values given.
GUID software_component_class();
DeviceInstall software_component(std::u16string manager_app,
                                 std::vector<std::pair<std::u16string, std::u16string>> firmware = {});

}  // namespace win32::devices

namespace win32::detail {
// The class-device half of SetupDiGetClassDevsW and SetupDiDestroyDeviceInfoList.
HDEVINFO class_device_set(const GUID* ClassGuid, PCWSTR Enumerator, DWORD Flags);
bool destroy_class_device_set(HDEVINFO set);
}  // namespace win32::detail
