/*
 * Holds the hotkeys, atoms and notification icons of each Windows session and creates a session's
 * tables when they are first asked for. A key press or click becomes window posts, which leave
 * through the callback given at construction. The sessions sit in a locked map as shared pointers,
 * so calls into them can run without that lock.
 */
#include "simhost/user_session.h"

#include "atoms.h"
#include "hotkeys.h"
#include "notify_area.h"
#include "win32/userhost.h"
#include "win32/wts.h"

namespace sim {

UserSession::UserSession(Deliver deliver, ShellStart shell_start)
    : deliver_(std::move(deliver)),
      hotkeys_(std::make_unique<HotkeyTable>()),
      atoms_(std::make_unique<AtomTable>()),
      notify_(std::make_unique<NotifyArea>(std::move(shell_start))) {}

// Defined here, where the table headers are included, because unique_ptr needs complete types to
// delete them.
UserSession::~UserSession() = default;

bool UserSession::press(UINT modifiers, UINT vk) {
    auto post = hotkeys_->press(modifiers, vk);
    if (!post) return false;
    deliver_(*post);
    return true;
}

DWORD UserSession::click(size_t index, bool right) {
    // Collected first and delivered once click has returned, so the callback does not run inside
    // it. They go out whatever the error code is.
    std::vector<WindowPost> posts;
    const DWORD e = notify_->click(index, right ? NotifyArea::Button::right : NotifyArea::Button::left, &posts);
    for (const WindowPost& p : posts) deliver_(p);
    return e;
}

void UserSession::restart_shell(uint32_t ms) { notify_->restart(ms); }

std::vector<TrayIcon> UserSession::icons() const { return notify_->icons(); }

// Atoms are not dropped: they stay when their adder's connection ends.
void UserSession::owner_ended(uint64_t owner) {
    hotkeys_->drop_owner(owner);
    notify_->drop_owner(owner);
}

UserSessions::UserSessions(UserSession::Deliver deliver) : deliver_(std::move(deliver)) {}

UserSessions::~UserSessions() = default;

std::shared_ptr<UserSession> UserSessions::of(DWORD session) {
    std::lock_guard g(lock_);
    auto& s = sessions_[session];
    if (!s)
        s = std::make_shared<UserSession>(deliver_, [session]() -> int64_t {
            // Looked up at each call, so a later logon is seen. The result is the logon time plus
            // the shell's delay in nanoseconds: 5000 ms adds 5,000,000,000, which is why the
            // factor is widened to 64 bits. 0 means no session or no user.
            const auto record = win32::sessions::find(session);
            if (!record || record->user.empty()) return 0;
            return record->logon_ns + int64_t{win32::shell_start_ms()} * 1'000'000;
        });
    return s;
}

std::shared_ptr<UserSession> UserSessions::console() {
    const auto s = win32::sessions::console();
    return s ? of(s->id) : nullptr;
}

void UserSessions::each(const std::function<void(UserSession&)>& f) {
    // The copied pointers let f run without lock_ and keep a session alive if drop_ended erases it
    // meanwhile.
    std::vector<std::shared_ptr<UserSession>> all;
    {
        std::lock_guard g(lock_);
        for (auto& [id, s] : sessions_) all.push_back(s);
    }
    for (auto& s : all) f(*s);
}

void UserSessions::owner_ended(uint64_t owner) {
    each([&](UserSession& s) { s.owner_ended(owner); });
}

void UserSessions::window_gone(uint64_t owner, uint64_t hwnd) {
    each([&](UserSession& s) {
        s.hotkeys().drop_window(owner, hwnd);
        s.notify_area().drop_window(owner, hwnd);
    });
}

void UserSessions::drop_ended() {
    // Locals are destroyed in reverse order, so it has to be declared before the guard.
    std::vector<std::shared_ptr<UserSession>> gone;  // destroyed without the lock
    std::lock_guard g(lock_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        // Session 0 stays even when it is not found.
        if (it->first != 0 && !win32::sessions::find(it->first)) {
            gone.push_back(std::move(it->second));
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace sim
