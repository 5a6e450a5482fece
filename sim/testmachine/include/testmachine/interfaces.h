// The device paths of a class's present interfaces, found through the
// SetupAPI as a program finds them.
#pragma once

#include <string>
#include <vector>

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

}  // namespace testmachine
