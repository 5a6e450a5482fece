// The hotkey table of the user's session: one registration per
// combination (modifiers without MOD_NOREPEAT, and the virtual key). An
// owner is a process of the session (its user connection; 0 for the
// process of an in-process machine).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "base/types.h"
#include "simhost/user_session.h"

namespace sim {

class HotkeyTable {
public:
    struct Entry {
        uint64_t owner = 0;
        uint64_t hwnd = 0;
        uint32_t thread = 0;
        int32_t id = 0;
        uint32_t modifiers = 0;  // as registered (MOD_NOREPEAT kept)
        uint32_t vk = 0;
    };
    static constexpr uint32_t kModifierMask = 0x000F;
    static constexpr uint32_t kValidModifiers = 0x400F;

    // A Win32 error: ERROR_INVALID_FLAGS, ERROR_INVALID_PARAMETER,
    // ERROR_HOTKEY_ALREADY_REGISTERED.
    DWORD add(const Entry& e);
    // The owner's oldest registration of (hwnd, thread, id); ERROR_HOTKEY_NOT_REGISTERED.
    DWORD remove(uint64_t owner, uint64_t hwnd, uint32_t thread, int32_t id);
    void drop_window(uint64_t owner, uint64_t hwnd);
    void drop_owner(uint64_t owner);
    // A press: WM_HOTKEY for the registration of the combination.
    std::optional<WindowPost> press(uint32_t modifiers, uint32_t vk) const;
    std::vector<Entry> entries() const;

private:
    mutable std::mutex lock_;
    std::vector<Entry> entries_;  // oldest first
};

}  // namespace sim
