// Kernel objects and the kernel handle table.
//
// Every object a kernel handle can name (registry keys, threads, sections,
// events, files, ...) derives from kernel::Object. Objects are shared-owned:
// a handle holds one reference, and a caller that looked a handle up holds
// its own for as long as it uses the object.
#pragma once

#include <memory>
#include <string>

#include "base/handle_table.h"
#include "kernel/ntdef.h"

namespace kernel {

// Kernel objects: type name "Key", "Thread", "Section", ...; told when the
// last handle closes, before the object itself may go with its last reference.
using Object = base::HandleObject;

// Inserts a handle for the object; the handle holds a reference.
HANDLE insert_handle(std::shared_ptr<Object> object, ACCESS_MASK granted = GENERIC_ALL);

// Looks a handle up. Returns nullptr for an unknown handle.
std::shared_ptr<Object> lookup_handle(HANDLE handle, ACCESS_MASK* granted = nullptr);

// Looks a handle up and checks the type; nullptr when unknown or of
// another type.
template <class T>
std::shared_ptr<T> lookup_handle_as(HANDLE handle, ACCESS_MASK* granted = nullptr) {
    return std::dynamic_pointer_cast<T>(lookup_handle(handle, granted));
}

// Removes the handle. STATUS_INVALID_HANDLE when unknown.
NTSTATUS close_handle(HANDLE handle);

// Number of open handles (for leak checks in tests).
size_t open_handle_count();

}  // namespace kernel

// ZwClose: closes any kernel handle.
NTSTATUS ZwClose(HANDLE handle);
