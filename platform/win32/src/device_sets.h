// What the SetupAPI's interface sets and class-device sets share: the live
// sets of one kind handed out as HDEVINFO (a handle is valid while its set
// is listed), and a class GUID as the registry's key names spell it.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/text.h"
#include "win32/setupapi.h"

namespace win32::detail {

template <class T>
class LiveSets {
public:
    HDEVINFO add(std::unique_ptr<T> set) {
        std::lock_guard g(lock_);
        sets_.insert(set.get());
        return set.release();
    }
    T* find(HDEVINFO h) {
        std::lock_guard g(lock_);
        auto* s = static_cast<T*>(h);
        return sets_.count(s) ? s : nullptr;
    }
    // False when h is no set of this kind.
    bool destroy(HDEVINFO h) {
        std::unique_ptr<T> s;
        {
            std::lock_guard g(lock_);
            if (!sets_.erase(static_cast<T*>(h))) return false;
            s.reset(static_cast<T*>(h));
        }
        return true;
    }

private:
    std::mutex lock_;
    std::set<T*> sets_;
};

inline std::u16string guid_text(const GUID& g) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return base::to_u16(buf);
}

}  // namespace win32::detail
