/*
 * Keeps the icons in a list and turns clicks on them into messages for their programs. apply()
 * finds an icon by owner, window and id and changes it; click() reads the callback message, id and
 * version stored there and returns the posts for its caller to deliver. Both fail with
 * ERROR_NOT_READY while the shell is down. One lock guards the list and the time of the shell's
 * return.
 */
#include "notify_area.h"

#include <algorithm>

#include "base/winerror.h"
#include "machine/clock.h"
#include "win32/hotkey.h"
#include "win32/shellapi.h"

namespace sim {

// Needs lock_ held. shell_start_ is called under it, so that function must not call back into this
// object.
bool NotifyArea::running_locked() const {
    const int64_t now = machine::clock().uptime_ns();
    return now >= down_until_ns_ && (!shell_start_ || now >= shell_start_());
}

bool NotifyArea::running() const {
    std::lock_guard g(lock_);
    return running_locked();
}

void NotifyArea::restart(uint32_t ms) {
    std::lock_guard g(lock_);
    icons_.clear();
    // Widened before multiplying: 5000 ms gives 5,000,000,000 ns, more than 32 bits hold. A later
    // restart replaces the earlier time, even with a shorter one.
    down_until_ns_ = machine::clock().uptime_ns() + int64_t{ms} * 1'000'000;
}

DWORD NotifyArea::apply(uint64_t owner, DWORD message, const win32::IconRecord& r) {
    std::lock_guard g(lock_);
    if (!running_locked()) return ERROR_NOT_READY;
    const uint64_t hwnd = reinterpret_cast<uint64_t>(r.hwnd);
    auto it = std::find_if(icons_.begin(), icons_.end(),
                           [&](const Icon& i) { return i.owner == owner && i.hwnd == hwnd && i.id == r.id; });
    // Copies just the fields whose flag is set, so a modify leaves the others as they were.
    auto take = [&](Icon& i) {
        if (r.flags & NIF_MESSAGE) i.callback_message = r.callback_message;
        if (r.flags & NIF_ICON) i.icon = r.icon;
        if (r.flags & NIF_TIP) i.tip = r.tip;
        // Bits outside the mask keep their value: state 1, with new state 2 and mask 2, becomes 1
        // | 2 = 3.
        if (r.flags & NIF_STATE) i.state = (i.state & ~r.state_mask) | (r.state & r.state_mask);
        // Empty text leaves the last balloon and the count alone.
        if ((r.flags & NIF_INFO) && !r.info.empty()) {
            i.has_balloon = true;
            i.balloon = Balloon{r.info_title, r.info, r.info_flags, r.timeout_or_version};
            ++i.balloons;
        }
    };
    switch (message) {
    case NIM_ADD: {
        if (it != icons_.end()) return ERROR_INVALID_PARAMETER;
        Icon i;
        i.owner = owner;
        i.hwnd = hwnd;
        i.id = r.id;
        take(i);
        icons_.push_back(std::move(i));
        return 0;
    }
    case NIM_MODIFY:
        if (it == icons_.end()) return ERROR_INVALID_PARAMETER;
        take(*it);
        return 0;
    case NIM_DELETE:
        if (it == icons_.end()) return ERROR_INVALID_PARAMETER;
        icons_.erase(it);
        return 0;
    case NIM_SETVERSION:
        if (it == icons_.end() || r.timeout_or_version > NOTIFYICON_VERSION_4) return ERROR_INVALID_PARAMETER;
        it->version = r.timeout_or_version;
        return 0;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

void NotifyArea::drop_window(uint64_t owner, uint64_t hwnd) {
    std::lock_guard g(lock_);
    std::erase_if(icons_, [&](const Icon& i) { return i.owner == owner && i.hwnd == hwnd; });
}

void NotifyArea::drop_owner(uint64_t owner) {
    std::lock_guard g(lock_);
    std::erase_if(icons_, [&](const Icon& i) { return i.owner == owner; });
}

std::vector<NotifyArea::Icon> NotifyArea::icons() const {
    std::lock_guard g(lock_);
    return icons_;
}

DWORD NotifyArea::click(size_t index, Button button, std::vector<WindowPost>* posts) const {
    // Cleared before the checks, so a failed click leaves no posts from an earlier one.
    posts->clear();
    std::lock_guard g(lock_);
    if (!running_locked()) return ERROR_NOT_READY;
    if (index >= icons_.size()) return ERROR_INVALID_PARAMETER;
    const Icon& i = icons_[index];
    if (!i.callback_message) return 0;
    std::vector<UINT> mouse = button == Button::left ? std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP}
                                                     : std::vector<UINT>{WM_RBUTTONDOWN, WM_RBUTTONUP};
    // Icons that asked for this version or a later one get a third message after button down and
    // up.
    if (i.version >= NOTIFYICON_VERSION) mouse.push_back(button == Button::left ? NIN_SELECT : WM_CONTEXTMENU);
    for (UINT m : mouse) {
        WindowPost p{i.owner, i.hwnd, 0, i.callback_message, i.id, static_cast<LPARAM>(m)};
        // For id 7, the left button-down post has lparam 0x00070201: the id in the high word,
        // WM_LBUTTONDOWN in the low. Lower versions get the id in wparam and the bare mouse
        // message in lparam.
        if (i.version >= NOTIFYICON_VERSION_4) {
            p.wparam = 0;  // the anchor point: the icon's corner
            p.lparam = MAKELPARAM(static_cast<WORD>(m), static_cast<WORD>(i.id));
        }
        posts->push_back(p);
    }
    return 0;
}

}  // namespace sim
