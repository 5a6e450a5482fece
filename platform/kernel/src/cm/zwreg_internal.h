// Shared by the Zw and Rtl registry calls.
#pragma once

#include <memory>
#include <string_view>

#include "kernel/ob.h"
#include "machine/registry.h"

namespace kernel::reg {

// The object behind a kernel key handle.
class KeyObject : public kernel::Object {
public:
    KeyObject(std::shared_ptr<machine::registry::Store> s, machine::registry::KeyId k) : store(std::move(s)), id(k) {}
    const char* type_name() const override { return "Key"; }

    const std::shared_ptr<machine::registry::Store> store;
    const machine::registry::KeyId id;
};

// The text of a counted string; false when it is malformed or missing.
bool name_of(PCUNICODE_STRING s, std::u16string_view* out);
// STATUS_INVALID_HANDLE / STATUS_OBJECT_TYPE_MISMATCH for what is no key handle.
NTSTATUS key_of(HANDLE handle, std::shared_ptr<KeyObject>* out);
// "\Registry\..." -> the current store, its root and the path below it.
NTSTATUS resolve_absolute(std::u16string_view path, std::shared_ptr<machine::registry::Store>* store,
                          machine::registry::KeyId* base, std::u16string_view* rest);
HANDLE new_handle(std::shared_ptr<machine::registry::Store> store, machine::registry::KeyId id, ACCESS_MASK access);

}  // namespace kernel::reg
