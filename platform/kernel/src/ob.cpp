#include "kernel/ob.h"

#include <mutex>
#include <unordered_map>

namespace kernel {
namespace {

struct Entry {
    std::shared_ptr<Object> object;
    ACCESS_MASK granted;
};

struct HandleTable {
    std::mutex lock;
    std::unordered_map<uintptr_t, Entry> entries;
    std::unordered_map<const Object*, size_t> handle_counts;
    uintptr_t next = 0x1000;  // kernel handles are distinct from user ones
};

HandleTable& table() {
    static HandleTable* t = new HandleTable;  // outlives static destructors
    return *t;
}

}  // namespace

HANDLE insert_handle(std::shared_ptr<Object> object, ACCESS_MASK granted) {
    auto& t = table();
    std::lock_guard g(t.lock);
    uintptr_t h = t.next;
    t.next += 4;
    ++t.handle_counts[object.get()];
    t.entries.emplace(h, Entry{std::move(object), granted});
    return reinterpret_cast<HANDLE>(h);
}

std::shared_ptr<Object> lookup_handle(HANDLE handle, ACCESS_MASK* granted) {
    auto& t = table();
    std::lock_guard g(t.lock);
    auto it = t.entries.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.entries.end()) return nullptr;
    if (granted) *granted = it->second.granted;
    return it->second.object;
}

NTSTATUS close_handle(HANDLE handle) {
    std::shared_ptr<Object> obj;
    bool last = false;
    {
        auto& t = table();
        std::lock_guard g(t.lock);
        auto it = t.entries.find(reinterpret_cast<uintptr_t>(handle));
        if (it == t.entries.end()) return STATUS_INVALID_HANDLE;
        obj = std::move(it->second.object);
        t.entries.erase(it);
        auto c = t.handle_counts.find(obj.get());
        if (--c->second == 0) {
            t.handle_counts.erase(c);
            last = true;
        }
    }
    if (last) obj->on_last_handle_closed();
    return STATUS_SUCCESS;
}

size_t open_handle_count() {
    auto& t = table();
    std::lock_guard g(t.lock);
    return t.entries.size();
}

}  // namespace kernel

NTSTATUS ZwClose(HANDLE handle) { return kernel::close_handle(handle); }
