// The ASIO device as the driver and user mode share it: one device for all
// cards, "\\.\tavrinzx8Asio" followed by its three-digit index, listed in
// the volatile "Devices" key of the driver's parameters key.
#pragma once

#include <cstdint>

constexpr uint32_t FILE_DEVICE_TAVRIN_ASIO = 0xC216;
// The link name's stem and the "Devices" value's name stem (then 000..999);
// the value's data is the device type.
inline constexpr char16_t ASIO_DEVICE_STEM[] = u"tavrinzx8Asio";
