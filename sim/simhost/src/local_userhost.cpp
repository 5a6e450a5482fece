/*
 * Connects one process's hotkey, atom and notification icon calls to the tables of its own
 * UserSession, and posts messages to its windows or threads. The constructor publishes the host in
 * g_local, where local_user_session() finds it. Hotkey and icon calls pass 0 as the owner, and
 * window_destroyed() must use the same value to find what they registered.
 */
#include "local_userhost.h"

#include <atomic>

#include "atoms.h"
#include "hotkeys.h"
#include "notify_area.h"
#include "win32/message.h"

namespace sim {

namespace {
std::atomic<LocalUserHost*> g_local{nullptr};
}

// A zero hwnd sends the message to the thread's queue instead, so p.thread must then be set.
void post_to_window(const WindowPost& p) {
    if (p.hwnd)
        PostMessageW(reinterpret_cast<HWND>(p.hwnd), p.message, p.wparam, p.lparam);
    else
        PostThreadMessageW(p.thread, p.message, p.wparam, p.lparam);
}

// Null while no host is published. The pointer is good for as long as the host lives.
UserSession* local_user_session() {
    LocalUserHost* h = g_local.load();
    return h ? &h->session() : nullptr;
}

LocalUserHost::LocalUserHost() : session_(post_to_window) { g_local = this; }

// Clears the pointer if it still names this host: if a second host was made later, g_local holds
// that one and keeps it.
LocalUserHost::~LocalUserHost() {
    LocalUserHost* self = this;
    g_local.compare_exchange_strong(self, nullptr);
}

DWORD LocalUserHost::register_hotkey(HWND hwnd, DWORD thread, int id, UINT modifiers, UINT vk) {
    return session_.hotkeys().add({0, reinterpret_cast<uint64_t>(hwnd), thread, id, modifiers, vk});
}

DWORD LocalUserHost::unregister_hotkey(HWND hwnd, DWORD thread, int id) {
    return session_.hotkeys().remove(0, reinterpret_cast<uint64_t>(hwnd), thread, id);
}

DWORD LocalUserHost::add_atom(std::u16string_view name, ATOM* atom) { return session_.atoms().add(name, atom); }
DWORD LocalUserHost::find_atom(std::u16string_view name, ATOM* atom) { return session_.atoms().find(name, atom); }
DWORD LocalUserHost::delete_atom(ATOM atom) { return session_.atoms().remove(atom); }
DWORD LocalUserHost::atom_name(ATOM atom, std::u16string* name) { return session_.atoms().name(atom, name); }

DWORD LocalUserHost::notify_icon(DWORD message, const win32::IconRecord& record) {
    return session_.notify_area().apply(0, message, record);
}

void LocalUserHost::window_destroyed(HWND hwnd) {
    session_.hotkeys().drop_window(0, reinterpret_cast<uint64_t>(hwnd));
    session_.notify_area().drop_window(0, reinterpret_cast<uint64_t>(hwnd));
}

}  // namespace sim
