// The product table of the string table and the product record a class
// factory hands to the objects it makes.
#pragma once

#include <optional>
#include <string_view>

#include <windows.h>

namespace dvasio {

struct TProductRecord {
    GUID ClassId{};
    char DisplayName[64]{};
    char DevicePath[64]{};  // "\\.\<name>"; empty when the driver's "Devices" key cannot be opened
};

// Platform ids of GetVersionEx.
constexpr DWORD kPlatformWin9x = 1;
constexpr DWORD kPlatformNT = 2;

// One row "{clsid};device path;service name;display name" (at most 260
// characters). nullopt when the row is to be skipped: its class id does
// not parse, or on NT the service's "Devices" key opens but names no value
// containing "Asio".
std::optional<TProductRecord> ParseProductRow(std::string_view row, DWORD platform);

// The first row of the table whose class id is the given one.
std::optional<TProductRecord> FindProduct(const GUID& clsid, DWORD platform);

}  // namespace dvasio
