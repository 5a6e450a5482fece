// The machine's top-level windows across every process of every Windows
// session, as simhost keeps them (machine/hostproto.h, "windows").
//
// A client process is attached by its process connection (attach), which
// gives the table the outlet that carries host -> client records to it in
// order; its windows are added, changed and removed by its own requests,
// and all of them leave when the process is detached. Handles are the
// table's, unique in the machine and never reused while the host runs.
//
// post() and call() hand a message to the owner of a window through its
// outlet: the parameters travel as plain numbers. Messages one caller
// posts reach the owner in the order it posted them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/ntstatus.h"
#include "machine/hostchannel.h"

namespace sim {

struct WindowOwner {
    uint32_t pid = 0;      // the owner process (its host pid)
    uint32_t thread = 0;   // the thread that created the window
    uint32_t session = 0;  // the process's Windows session
};

struct WindowRecord {
    uint64_t hwnd = 0;
    WindowOwner owner;
    std::u16string class_name;
    std::u16string text;
    bool visible = false;
};

class WindowTable {
public:
    // Sends one encoded host -> client message on a process connection, in
    // order; false when the process is gone. Called with no lock of the
    // table held.
    using Outlet = std::function<bool(std::vector<std::byte> message)>;
    // Most windows the table holds (against a client that floods it).
    static constexpr size_t kMaxWindows = 65536;

    // A process connection begins: the process's link, named in the calls
    // that change its windows.
    uint64_t attach(uint32_t pid, Outlet outlet);
    // Its end: its windows leave, the calls waiting for them end.
    void detach(uint64_t link);

    // A new top-level window of the linked process: its handle, 0 when the
    // link is not attached or the table is full.
    uint64_t add(uint64_t link, uint32_t thread, uint32_t session, std::u16string class_name, std::u16string text,
                 bool visible);
    // Only the owner's link changes or removes a window; false otherwise.
    bool update(uint64_t link, uint64_t hwnd, std::u16string text, bool visible);
    bool remove(uint64_t link, uint64_t hwnd);

    std::optional<WindowOwner> owner(uint64_t hwnd) const;
    std::optional<WindowRecord> find(uint64_t hwnd) const;
    // The session's windows, oldest first.
    std::vector<WindowRecord> list(uint32_t session) const;
    // FindWindowW: the newest window of the session whose class and text
    // match without case (nullptr matches every one).
    std::optional<WindowRecord> find(uint32_t session, const std::u16string* class_name,
                                     const std::u16string* text) const;

    // Hands the message to the window's owner (window_message); false for
    // no such window or an owner that is gone.
    bool post(uint64_t hwnd, uint32_t message, uint64_t wparam, uint64_t lparam);
    // Runs the message in the owner (window_call) and waits for its answer,
    // at most timeout_ms (< 0: no limit). STATUS_INVALID_HANDLE: no such
    // window, or its process ended first; STATUS_TIMEOUT.
    NTSTATUS call(uint64_t hwnd, uint32_t message, uint64_t wparam, uint64_t lparam, int timeout_ms, int64_t* result);
    // The owner's answer to a call, as its process connection brought it.
    void answered(uint64_t link, uint64_t id, NTSTATUS status, int64_t result);

private:
    struct Window {
        WindowRecord record;
        uint64_t link = 0;
    };
    struct Link {
        uint32_t pid = 0;
        std::shared_ptr<Outlet> outlet;
    };
    struct Pending {
        uint64_t link = 0;
        bool done = false;
        NTSTATUS status = STATUS_SUCCESS;
        int64_t result = 0;
    };
    // Under lock_: the outlet of the window's owner.
    std::shared_ptr<Outlet> outlet_of(uint64_t hwnd, uint64_t* link) const;

    mutable std::mutex lock_;
    std::condition_variable answered_cv_;
    std::map<uint64_t, Link> links_;
    std::map<uint64_t, Window> windows_;  // by handle, so in creation order
    std::map<uint64_t, Pending> pending_;
    uint64_t next_link_ = 1;
    uint64_t next_hwnd_ = 0x01000010;  // clear of the handles a process makes for itself
    uint64_t next_call_ = 1;
};

// The machine's table.
WindowTable& window_table();

// Serves one window request of a thread connection (window_create ..
// window_list) of the linked process pid, whose Windows session is session:
// ok, broken (a malformed record: the caller answers it with a failure) or
// unsent (the reply could not go: the connection ends).
enum class WindowServed { ok, broken, unsent };
WindowServed serve_window_request(WindowTable& table, uint64_t link, uint32_t session, hostproto::Channel& channel,
                                  const hostproto::Message& m);

}  // namespace sim
