#include "simhost/user_session.h"

#include "atoms.h"
#include "hotkeys.h"
#include "notify_area.h"

namespace sim {

UserSession::UserSession(Deliver deliver)
    : deliver_(std::move(deliver)),
      hotkeys_(std::make_unique<HotkeyTable>()),
      atoms_(std::make_unique<AtomTable>()),
      notify_(std::make_unique<NotifyArea>()) {}

UserSession::~UserSession() = default;

bool UserSession::press(UINT modifiers, UINT vk) {
    auto post = hotkeys_->press(modifiers, vk);
    if (!post) return false;
    deliver_(*post);
    return true;
}

DWORD UserSession::click(size_t index, bool right) {
    std::vector<WindowPost> posts;
    const DWORD e = notify_->click(index, right ? NotifyArea::Button::right : NotifyArea::Button::left, &posts);
    for (const WindowPost& p : posts) deliver_(p);
    return e;
}

void UserSession::restart_shell(uint32_t ms) { notify_->restart(ms); }

std::vector<TrayIcon> UserSession::icons() const { return notify_->icons(); }

void UserSession::owner_ended(uint64_t owner) {
    hotkeys_->drop_owner(owner);
    notify_->drop_owner(owner);
}

}  // namespace sim
