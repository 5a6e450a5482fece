// The user's session of the simulated PC as the machine keeps it: its
// hotkeys, global atoms and notification area (win32/userhost.h), and what
// the machine does with them from outside: a key combination pressed, an
// icon clicked, the shell restarted.
//
// simhost keeps one per Windows session for the processes it serves
// (UserSessions; simctl reaches the console session's); an in-process
// machine (Host::attach_win32) keeps one for its own process, reachable
// through local_user_session().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
    // The machine uptime (ns) from which the session's shell runs after
    // the user's logon; none: from the start.
    using ShellStart = std::function<int64_t()>;
    explicit UserSession(Deliver deliver, ShellStart shell_start = {});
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

// The tables of every Windows session of the machine, made at a session's
// first use.
class UserSessions {
public:
    explicit UserSessions(UserSession::Deliver deliver);
    ~UserSessions();
    // The session's tables (its shell starting shell_start_ms() after the
    // logon its record holds).
    std::shared_ptr<UserSession> of(DWORD session);
    // The console session's; nullptr when there is none.
    std::shared_ptr<UserSession> console();
    // The owner's process ended: its hotkeys and icons go, in whichever
    // session they are.
    void owner_ended(uint64_t owner);
    // The owner's window is gone: its hotkeys and icons in every session.
    void window_gone(uint64_t owner, uint64_t hwnd);
    // The tables of sessions that no longer exist go (session 0, the
    // services', stays).
    void drop_ended();

private:
    void each(const std::function<void(UserSession&)>& f);
    UserSession::Deliver deliver_;
    std::mutex lock_;
    std::map<DWORD, std::shared_ptr<UserSession>> sessions_;
};

// The in-process machine's session (nullptr without one).
UserSession* local_user_session();

}  // namespace sim
