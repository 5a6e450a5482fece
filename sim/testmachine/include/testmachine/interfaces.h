// The device paths of a class's present interfaces, found through the
// SetupAPI as a program finds them, and those interfaces opened.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "win32/device.h"
#include "win32/setupapi.h"

namespace testmachine {

inline std::vector<std::u16string> interface_paths(const GUID& interface_class) {
    std::vector<std::u16string> out;
    HDEVINFO set = SetupDiGetClassDevsW(&interface_class, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return out;
    SP_DEVICE_INTERFACE_DATA d{};
    d.cbSize = sizeof d;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &interface_class, i, &d); ++i) {
        DWORD need = 0;
        SetupDiGetDeviceInterfaceDetailW(set, &d, nullptr, 0, &need, nullptr);
        std::vector<uint8_t> buf(need);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buf.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (SetupDiGetDeviceInterfaceDetailW(set, &d, detail, need, nullptr, nullptr))
            out.emplace_back(reinterpret_cast<const char16_t*>(detail->DevicePath));
    }
    SetupDiDestroyDeviceInfoList(set);
    return out;
}

// Every present interface of the class whose path holds part (all with an
// empty part), opened for reading and writing, shared: a handle each, in
// the paths' order, INVALID_HANDLE_VALUE where the open failed. The caller
// closes them.
inline std::vector<HANDLE> open_interfaces(const GUID& interface_class, std::u16string_view part = {}) {
    std::vector<HANDLE> out;
    for (const std::u16string& path : interface_paths(interface_class))
        if (path.find(part) != std::u16string::npos)
            out.push_back(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr));
    return out;
}

}  // namespace testmachine
