/*
 * Keeps hotkey registrations in a vector in order of arrival and turns a key press into the
 * message to post. Each method holds the one lock for its whole scan, so a test and the change
 * after it are a single step. Because add() refuses a taken combination, press() can stop at the
 * first match.
 */
#include "hotkeys.h"

#include <algorithm>

#include "win32/hotkey.h"

namespace sim {

DWORD HotkeyTable::add(const Entry& e) {
    if (e.modifiers & ~kValidModifiers) return ERROR_INVALID_FLAGS;
    if (e.vk == 0 || e.vk > 254) return ERROR_INVALID_PARAMETER;
    std::lock_guard g(lock_);
    // Modifiers 0x4002 and 0x0002 with the same key both mask to 0x0002, so the second is refused.
    for (const Entry& o : entries_)
        if (o.vk == e.vk && (o.modifiers & kModifierMask) == (e.modifiers & kModifierMask))
            return ERROR_HOTKEY_ALREADY_REGISTERED;
    entries_.push_back(e);
    return 0;
}

DWORD HotkeyTable::remove(uint64_t owner, uint64_t hwnd, uint32_t thread, int32_t id) {
    std::lock_guard g(lock_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
        // The thread is compared only when hwnd is 0; a window's registration matches whatever
        // thread is passed.
        return e.owner == owner && e.hwnd == hwnd && e.id == id && (hwnd || e.thread == thread);
    });
    if (it == entries_.end()) return ERROR_HOTKEY_NOT_REGISTERED;
    entries_.erase(it);
    return 0;
}

void HotkeyTable::drop_window(uint64_t owner, uint64_t hwnd) {
    std::lock_guard g(lock_);
    std::erase_if(entries_, [&](const Entry& e) { return e.owner == owner && e.hwnd == hwnd; });
}

void HotkeyTable::drop_owner(uint64_t owner) {
    std::lock_guard g(lock_);
    std::erase_if(entries_, [&](const Entry& e) { return e.owner == owner; });
}

// The id is sign-extended, so id -1 travels as 0xFFFFFFFFFFFFFFFF.
std::optional<WindowPost> HotkeyTable::press(uint32_t modifiers, uint32_t vk) const {
    std::lock_guard g(lock_);
    for (const Entry& e : entries_)
        if (e.vk == vk && (e.modifiers & kModifierMask) == (modifiers & kModifierMask))
            return WindowPost{e.owner,
                              e.hwnd,
                              e.thread,
                              WM_HOTKEY,
                              static_cast<uint64_t>(static_cast<int64_t>(e.id)),
                              MAKELPARAM(static_cast<WORD>(modifiers & kModifierMask), static_cast<WORD>(vk))};
    return std::nullopt;
}

std::vector<HotkeyTable::Entry> HotkeyTable::entries() const {
    std::lock_guard g(lock_);
    return entries_;
}

}  // namespace sim
