// Typed reads of a registry store's values for the machine's own tools:
// a value of another type or size reads as missing.
#pragma once

#include <string>
#include <string_view>

#include "machine/registry.h"

namespace machine::registry {

// A REG_SZ or REG_EXPAND_SZ value without its closing NULs; empty when missing.
std::u16string string_value(Store& s, KeyId key, std::u16string_view name);
// A REG_DWORD value of exactly 4 bytes; false when missing.
bool dword_value(Store& s, KeyId key, std::u16string_view name, DWORD* out);

}  // namespace machine::registry
