/*
 * Reads one registry value from a store as text or as a DWORD, turning failures and wrong types
 * into an empty string or false.
 */
#include "machine/registry_values.h"

#include <cstring>

namespace machine::registry {

std::u16string string_value(Store& s, KeyId key, std::u16string_view name) {
    Value v;
    if (!NT_SUCCESS(s.query_value(key, name, &v)) || (v.type != REG_SZ && v.type != REG_EXPAND_SZ)) return {};
    // Halving drops an odd last byte: 5 bytes give 2 characters.
    std::u16string text(v.data.size() / 2, u'\0');
    std::memcpy(text.data(), v.data.data(), text.size() * 2);
    while (!text.empty() && text.back() == u'\0') text.pop_back();
    return text;
}

bool dword_value(Store& s, KeyId key, std::u16string_view name, DWORD* out) {
    Value v;
    // On failure `*out` keeps its old value.
    if (!NT_SUCCESS(s.query_value(key, name, &v)) || v.type != REG_DWORD || v.data.size() != 4) return false;
    std::memcpy(out, v.data.data(), 4);
    return true;
}

}  // namespace machine::registry
