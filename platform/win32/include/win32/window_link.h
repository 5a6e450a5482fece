// The link between this process's windows (win32/message.h) and the
// machine's window table in simhost (machine/hostproto.h, "windows").
//
// The device transport that reaches a simhost offers it (DeviceTransport::
// window_link); without one (no machine, or the machine in this process) a
// process keeps its windows to itself. Each call fails with
// STATUS_DEVICE_NOT_CONNECTED when no host answers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ntstatus.h"
#include "base/types.h"
#include "win32/message.h"

namespace win32 {

// A window of the table, as its owner last reported it.
struct SharedWindow {
    HWND hwnd = nullptr;
    DWORD process = 0;
    DWORD thread = 0;
    DWORD session = 0;
    std::u16string class_name;
    std::u16string text;
    bool visible = false;
};

class WindowLink {
public:
    virtual ~WindowLink() = default;
    // A new top-level window of thread tid: *hwnd its handle in the machine.
    virtual NTSTATUS create(DWORD tid, std::u16string_view class_name, std::u16string_view text, bool visible,
                            HWND* hwnd) = 0;
    virtual NTSTATUS update(HWND hwnd, std::u16string_view text, bool visible) = 0;
    virtual NTSTATUS destroy(HWND hwnd) = 0;
    // FindWindowW over the caller's Windows session (nullptr: any);
    // STATUS_NOT_FOUND when none matches.
    virtual NTSTATUS find(const std::u16string* class_name, const std::u16string* text, SharedWindow* out) = 0;
    virtual NTSTATUS query(HWND hwnd, SharedWindow* out) = 0;
    // The session's windows, oldest first.
    virtual NTSTATUS list(DWORD session, std::vector<SharedWindow>* out) = 0;
    // To another process's window; STATUS_INVALID_HANDLE for no such window.
    virtual NTSTATUS post(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) = 0;
    // timeout_ms INFINITE: no limit. STATUS_TIMEOUT when no answer came in time.
    virtual NTSTATUS send(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, DWORD timeout_ms, LRESULT* result) = 0;
};

// What the host hands to this process's windows (the link's receiver calls
// these; neither blocks). A message for a window that is gone, or one whose
// parameters would be pointers (see win32/message.h), is dropped; a sent
// one is answered with ran false.
void deliver_posted(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
void deliver_sent(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, std::function<void(bool ran, LRESULT)> answer);

}  // namespace win32
