// The user host of an in-process machine: the process's hotkey, atom and
// notification-area calls go to the machine's user session in this
// process, and its messages to the process's own windows.
#pragma once

#include "simhost/user_session.h"
#include "win32/userhost.h"

namespace sim {

class LocalUserHost final : public win32::UserHost {
public:
    LocalUserHost();
    ~LocalUserHost() override;
    UserSession& session() { return session_; }

    DWORD register_hotkey(HWND hwnd, DWORD thread, int id, UINT modifiers, UINT vk) override;
    DWORD unregister_hotkey(HWND hwnd, DWORD thread, int id) override;
    DWORD add_atom(std::u16string_view name, ATOM* atom) override;
    DWORD find_atom(std::u16string_view name, ATOM* atom) override;
    DWORD delete_atom(ATOM atom) override;
    DWORD atom_name(ATOM atom, std::u16string* name) override;
    DWORD notify_icon(DWORD message, const win32::IconRecord& record) override;
    void window_destroyed(HWND hwnd) override;
    // The tables are this process's, which a logoff does not end: they stay.
    void sessions_ended() override {}

private:
    UserSession session_;
};

// Posts a table's message to a window or thread of this process.
void post_to_window(const WindowPost& p);

}  // namespace sim
