// The ASIO device's records and function codes as the library uses them:
// the driver's own header, named in the library's namespace.
#pragma once

#include "tavrinzx8/asio_device.h"

namespace dvasio {

constexpr uint32_t kAsioDeviceType = FILE_DEVICE_TAVRIN_ASIO;
using ::AsioFunctionCode;
using ::ASIO_BUFFER_SIZE_LIST;
using ::ASIO_CARD_ORDER;
using ::ASIO_DEVICE_ENTRY;
using ::ASIO_DEVICE_TABLE;
using ::ASIO_INIT_REQUEST;
using ::ASIO_MAP_DEVICE_TABLE_INPUT;

}  // namespace dvasio
