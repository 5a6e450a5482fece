// The library's string table (language 1031): the product table (string 1
// the row count, rows from string 2), the "Devices" key format (100) and
// the error texts 40000 to 40011.
#pragma once

#include <string>

#include <windows.h>

namespace dvasio {

constexpr UINT IDS_PRODUCT_COUNT = 1;
constexpr UINT IDS_PRODUCT_FIRST = 2;
constexpr UINT IDS_DEVICES_KEY = 100;
constexpr UINT IDS_ERR_CONNECT = 40000;
constexpr UINT IDS_ERR_INTERFACE = 40001;
constexpr UINT IDS_ERR_DEVICE_LIST = 40002;
constexpr UINT IDS_ERR_NO_DEVICES = 40003;
constexpr UINT IDS_ERR_NO_MEMORY = 40004;
constexpr UINT IDS_ERR_DEVICES_IN_USE = 40005;
constexpr UINT IDS_ERR_BUFFER_SIZE = 40006;
constexpr UINT IDS_ERR_NO_PLAYBACK = 40007;
constexpr UINT IDS_Q_INVALID_SETTINGS = 40008;
constexpr UINT IDS_Q_USED_BY_ASIO = 40009;
constexpr UINT IDS_Q_USED_BY_MME = 40010;
constexpr UINT IDS_ERR_ALREADY_INITIALISED = 40011;

// The string from the library's own table ("" when it has none).
std::string LoadLibraryString(UINT id);

}  // namespace dvasio
