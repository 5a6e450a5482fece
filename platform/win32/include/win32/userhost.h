// The session-wide tables of the user's session: hotkeys, global atoms and
// the notification area (win32/hotkey.h, win32/atom.h, win32/shellapi.h).
//
// There is one set per Windows session (the caller's, as the machine looks
// it up for the calling process). They live with the machine, not in a process:
//   - simhost: the calls of every process of the machine go to simhost's
//     tables over a user connection of the process (machine/hostproto.h),
//     which also brings the messages the tables post to the process's
//     windows (WM_HOTKEY, the icons' callback messages). The connection's
//     end is the end of the process: its hotkeys and icons go.
//   - in-process: a machine that runs in this process installs its own
//     UserHost (set_user_host) with the same tables.
// The calls answer a Win32 error code (0: success) and never throw.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/types.h"
#include "win32/message.h"

namespace win32 {

// An icon's fields as the shell took them from a NOTIFYICONDATAW (the
// layout, the shell's size checks and cuts already applied).
struct IconRecord {
    HWND hwnd = nullptr;
    UINT id = 0;
    UINT flags = 0;  // the NIF_* parts the record carries
    UINT callback_message = 0;
    uint64_t icon = 0;
    std::u16string tip;
    DWORD state = 0;
    DWORD state_mask = 0;
    std::u16string info;
    std::u16string info_title;
    UINT timeout_or_version = 0;
    DWORD info_flags = 0;
};

class UserHost {
public:
    virtual ~UserHost() = default;
    // hwnd nullptr: the thread's messages (thread names it).
    virtual DWORD register_hotkey(HWND hwnd, DWORD thread, int id, UINT modifiers, UINT vk) = 0;
    virtual DWORD unregister_hotkey(HWND hwnd, DWORD thread, int id) = 0;
    virtual DWORD add_atom(std::u16string_view name, ATOM* atom) = 0;
    virtual DWORD find_atom(std::u16string_view name, ATOM* atom) = 0;
    virtual DWORD delete_atom(ATOM atom) = 0;
    virtual DWORD atom_name(ATOM atom, std::u16string* name) = 0;
    // message: NIM_ADD, NIM_MODIFY, NIM_DELETE, NIM_SETVERSION. ERROR_NOT_READY
    // while the shell is not running; ERROR_INVALID_PARAMETER for an icon that
    // stands (add) or does not (the others).
    virtual DWORD notify_icon(DWORD message, const IconRecord& record) = 0;
    // The window is gone: its hotkeys and icons with it.
    virtual void window_destroyed(HWND hwnd) = 0;
    // A session ended (sessions::logoff, its programs already ended): the
    // tables of every session that no longer exists go, atoms included.
    virtual void sessions_ended() = 0;
};

// The process's user host (nullptr: back to simhost's at base::machine_root()
// at the next call).
void set_user_host(std::shared_ptr<UserHost> host);
std::shared_ptr<UserHost> user_host();
// A client of the tables of the simhost serving root.
std::shared_ptr<UserHost> make_remote_user_host(const std::filesystem::path& root);

// The shell version of the machine (DllGetVersion of shell32.dll): the
// description's [shell] version ("6.0", "6.0.6000", "4.71") when given, else
// the one the description's Windows version ships.
struct ShellVersion {
    DWORD major = 0;
    DWORD minor = 0;
    DWORD build = 0;
};
ShellVersion shell_version();

// How long after a user's logon the session's shell starts (the
// description's [shell] start_ms, default 1000): until then its
// notification area takes no icons.
uint32_t shell_start_ms();

// DestroyWindow's notice to the user host the process uses, if any.
void user_window_destroyed(HWND hwnd);

}  // namespace win32
