// The user's session of the simulated PC as the machine keeps it: its
// hotkeys, global atoms and notification area (win32/userhost.h), and what
// the machine does with them from outside: a key combination pressed, an
// icon clicked, the shell restarted.
//
// simhost keeps one for the processes it serves (simctl reaches it); an
// in-process machine (Host::attach_win32) keeps one for its own process,
// reachable through local_user_session().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/types.h"

namespace sim {

// A message for a window (hwnd 0: the thread's queue) of an owner, the
// process that registered the hotkey or added the icon (its user
// connection; 0 for the in-process machine's own process).
struct WindowPost {
    uint64_t owner = 0;
    uint64_t hwnd = 0;
    uint32_t thread = 0;
    uint32_t message = 0;
    uint64_t wparam = 0;
    int64_t lparam = 0;
};

struct TrayBalloon {
    std::u16string title;
    std::u16string text;
    DWORD flags = 0;
    UINT timeout = 0;
};

struct TrayIcon {
    uint64_t owner = 0;
    uint64_t hwnd = 0;
    UINT id = 0;
    UINT callback_message = 0;
    uint64_t icon = 0;
    std::u16string tip;
    DWORD state = 0;
    UINT version = 0;
    bool has_balloon = false;
    TrayBalloon balloon;
    uint32_t balloons = 0;  // shown so far
};

class HotkeyTable;
class AtomTable;
class NotifyArea;

class UserSession {
public:
    using Deliver = std::function<void(const WindowPost&)>;
    explicit UserSession(Deliver deliver);
    ~UserSession();
    UserSession(const UserSession&) = delete;
    UserSession& operator=(const UserSession&) = delete;

    HotkeyTable& hotkeys() { return *hotkeys_; }
    AtomTable& atoms() { return *atoms_; }
    NotifyArea& notify_area() { return *notify_; }

    // The combination pressed: WM_HOTKEY to its registration; false when
    // nobody registered it.
    bool press(UINT modifiers, UINT vk);
    // A click on the icon at index (in the order of adding): its callback
    // messages. ERROR_INVALID_PARAMETER for no such icon, ERROR_NOT_READY
    // while the shell is down.
    DWORD click(size_t index, bool right);
    void restart_shell(uint32_t ms);
    std::vector<TrayIcon> icons() const;
    // The owner's process ended: its hotkeys and icons go.
    void owner_ended(uint64_t owner);

private:
    Deliver deliver_;
    std::unique_ptr<HotkeyTable> hotkeys_;
    std::unique_ptr<AtomTable> atoms_;
    std::unique_ptr<NotifyArea> notify_;
};

// The in-process machine's session (nullptr without one).
UserSession* local_user_session();

}  // namespace sim
