// A table of handles to shared-owned objects, as the kernel and user mode
// each keep one. A handle holds one reference; the object hears when its
// last handle closes (after the table lock is released).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/types.h"

namespace base {

// What a handle names: shared-owned, with its type's name, told when its
// last handle is closed (it may live on while references are held).
class HandleObject : public std::enable_shared_from_this<HandleObject> {
public:
    virtual ~HandleObject() = default;
    // The object type's name ("Key", "Event", "Thread", ...).
    virtual const char* type_name() const = 0;
    virtual void on_last_handle_closed() {}
};

// Object must offer `void on_last_handle_closed()`.
template <class Object>
class HandleTable {
public:
    // Handles start at `first` and go up in steps of 4, never reused.
    explicit HandleTable(uintptr_t first) : next_(first) {}

    HANDLE insert(std::shared_ptr<Object> object, ACCESS_MASK granted) {
        std::lock_guard g(lock_);
        const uintptr_t h = next_;
        next_ += 4;
        ++handle_counts_[object.get()];
        entries_.emplace(h, Entry{std::move(object), granted});
        return reinterpret_cast<HANDLE>(h);
    }

    std::shared_ptr<Object> lookup(HANDLE handle, ACCESS_MASK* granted) {
        std::lock_guard g(lock_);
        auto it = entries_.find(reinterpret_cast<uintptr_t>(handle));
        if (it == entries_.end()) return nullptr;
        if (granted) *granted = it->second.granted;
        return it->second.object;
    }

    // False when the handle is unknown.
    bool close(HANDLE handle) {
        std::shared_ptr<Object> last;  // told and released outside the lock
        {
            std::lock_guard g(lock_);
            auto it = entries_.find(reinterpret_cast<uintptr_t>(handle));
            if (it == entries_.end()) return false;
            std::shared_ptr<Object> obj = std::move(it->second.object);
            entries_.erase(it);
            auto c = handle_counts_.find(obj.get());
            if (--c->second == 0) {
                handle_counts_.erase(c);
                last = std::move(obj);
            }
        }
        if (last) last->on_last_handle_closed();
        return true;
    }

    size_t size() {
        std::lock_guard g(lock_);
        return entries_.size();
    }

private:
    struct Entry {
        std::shared_ptr<Object> object;
        ACCESS_MASK granted;
    };
    std::mutex lock_;
    std::unordered_map<uintptr_t, Entry> entries_;
    std::unordered_map<const Object*, size_t> handle_counts_;
    uintptr_t next_;
};

}  // namespace base
