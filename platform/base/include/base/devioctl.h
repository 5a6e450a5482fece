// Device-control codes as Windows builds them (devioctl.h: shared by the
// kernel and user mode): CTL_CODE(type, function, method, access).
#pragma once

#include <cstdint>

constexpr uint32_t METHOD_BUFFERED = 0;
constexpr uint32_t METHOD_IN_DIRECT = 1;
constexpr uint32_t METHOD_OUT_DIRECT = 2;
constexpr uint32_t METHOD_NEITHER = 3;
constexpr uint32_t FILE_ANY_ACCESS = 0;
constexpr uint32_t FILE_READ_ACCESS = 1;
constexpr uint32_t FILE_WRITE_ACCESS = 2;
constexpr uint32_t CTL_CODE(uint32_t DeviceType, uint32_t Function, uint32_t Method, uint32_t Access) {
    return (DeviceType << 16) | (Access << 14) | (Function << 2) | Method;
}
constexpr uint32_t METHOD_FROM_CTL_CODE(uint32_t Code) { return Code & 3; }
constexpr uint32_t DEVICE_TYPE_FROM_CTL_CODE(uint32_t Code) { return (Code & 0xFFFF0000u) >> 16; }
