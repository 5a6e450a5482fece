#include "kernel/ob.h"

#include "base/handle_table.h"

namespace kernel {
namespace {

base::HandleTable<Object>& table() {
    // Kernel handles are distinct from user ones; the table outlives static
    // destructors.
    static auto* t = new base::HandleTable<Object>(0x1000);
    return *t;
}

}  // namespace

HANDLE insert_handle(std::shared_ptr<Object> object, ACCESS_MASK granted) {
    return table().insert(std::move(object), granted);
}

std::shared_ptr<Object> lookup_handle(HANDLE handle, ACCESS_MASK* granted) { return table().lookup(handle, granted); }

NTSTATUS close_handle(HANDLE handle) { return table().close(handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE; }

size_t open_handle_count() { return table().size(); }

}  // namespace kernel

NTSTATUS ZwClose(HANDLE handle) { return kernel::close_handle(handle); }
