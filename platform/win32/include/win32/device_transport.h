// How the device requests of this process reach the machine.
//
// Two transports carry the same requests with the same results:
//   - in-process: the machine runs in this process (a test boots it) and
//     installs its transport with set_device_transport(); the calls go to
//     the kernel's I/O manager directly, the buffers are the program's own.
//   - simhost: otherwise the first request connects to the simhost serving
//     the machine root (base::machine_root(), or the root given to
//     make_remote_transport). Buffers travel with the requests: the input
//     (and the output of requests whose driver may read it: METHOD_NEITHER,
//     the direct methods) goes with the request, the output comes back with
//     its reply or, for a pended request, with its completion.
// A buffer that the program cannot read is sent as unreadable: no driver
// can reach it, so the request fails as a bad address fails on Windows (the
// I/O manager's probe for buffered requests, the driver's own probe for
// METHOD_NEITHER). The output goes back into the program's buffer with a
// checked copy (a buffer that turns out not to be writable gives
// ERROR_NOACCESS rather than a crash).
//
// Threads: a request runs on the calling thread; a pended request's end is
// reported on a thread of the transport. Calls may come from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ntstatus.h"
#include "base/types.h"
#include "machine/iorules.h"

namespace win32 {

// The end of a request the driver pended.
class DeviceCompletion {
public:
    virtual ~DeviceCompletion() = default;
    // The output is in the program's buffer when this is called.
    virtual void completed(NTSTATUS status, ULONG_PTR information) = 0;
};

struct DeviceCall {
    UCHAR major = iorules::kMajorDeviceControl;  // or kMajorRead, kMajorWrite
    ULONG code = 0;
    void* in = nullptr;  // a write's data
    ULONG in_length = 0;
    void* out = nullptr;  // a read's buffer
    ULONG out_length = 0;
    LONGLONG offset = -1;
    ULONG_PTR tag = 0;  // the OVERLAPPED (CancelIoEx names a request by it)
    std::shared_ptr<DeviceCompletion> completion;  // overlapped files
    // An overlapped request whose every end, an at-once one too, the caller
    // takes through the completion: io() returns STATUS_PENDING unless the
    // request could not be started (ReadFileEx, whose routine reports the
    // end whatever it is). Through simhost the call does not wait for the
    // host's answer.
    bool hand_off = false;
};

class DeviceEventSink {
public:
    virtual ~DeviceEventSink() = default;
    virtual void custom_event(const GUID& event, LONG name_offset, std::span<const UCHAR> data) = 0;
};

class InterfaceEventSink {
public:
    virtual ~InterfaceEventSink() = default;
    // path: the "\\?\..." path of the interface.
    virtual void interface_changed(const GUID& interface_class, const std::u16string& path, bool arrival) = 0;
};

// A watch lasts while its token lives.
using WatchToken = std::shared_ptr<void>;

// A file object of the machine opened by this process.
class DeviceChannel {
public:
    virtual ~DeviceChannel() = default;
    // Closes the machine's handle now (idempotent); calls running go on.
    virtual void close() = 0;
    // A synchronous file returns the final status (information set). An
    // overlapped one returns the status of the call: not STATUS_PENDING,
    // the request has ended (information set); STATUS_PENDING, the
    // completion reports its end.
    virtual NTSTATUS io(const DeviceCall& call, ULONG_PTR* information) = 0;
    // all_threads false: the calling thread's requests; true: every request
    // (tag 0) or the one with the tag. STATUS_NOT_FOUND when none.
    virtual NTSTATUS cancel(bool all_threads, ULONG_PTR tag) = 0;
    virtual NTSTATUS watch(std::shared_ptr<DeviceEventSink> sink, WatchToken* token) = 0;
    // DuplicateHandle into another process of the machine (its host pid):
    // *handle is the value of the new handle of this file object there.
    // same_access: the access this file was opened with, else desired (no
    // more than that). path: the path the new handle keeps.
    virtual NTSTATUS duplicate(DWORD pid, ACCESS_MASK desired, bool same_access, std::u16string_view path,
                               uint64_t* handle) = 0;
};

class WindowLink;

class DeviceTransport {
public:
    virtual ~DeviceTransport() = default;
    // The machine's window table (win32/window_link.h); nullptr for none.
    virtual std::shared_ptr<WindowLink> window_link() { return nullptr; }
    // nt_path: "\??\name" or "\??\<interface link>\ref".
    virtual NTSTATUS open(std::u16string_view nt_path, ACCESS_MASK access, ULONG share, bool overlapped,
                          std::shared_ptr<DeviceChannel>* out) = 0;
    virtual NTSTATUS watch_interfaces(const GUID& interface_class, std::shared_ptr<InterfaceEventSink> sink,
                                      WatchToken* token) = 0;
    // Makes the process known to the machine now rather than at its first
    // request (simhost: its process connection).
    virtual NTSTATUS connect() { return STATUS_SUCCESS; }
};

// The process's transport (nullptr: back to the simhost client of
// base::machine_root() at the next use).
// UI automation requests that simhost relays to this process: the server
// gets a request record (ui/automation.h) and answers once through done,
// from any thread, with the reply record. Without a server the host hears
// that the program serves none. Setting one connects the process to the
// machine's simhost, when one serves it, so that its windows are reached.
using AutomationServer =
    std::function<void(std::vector<uint8_t> request, std::function<void(std::vector<uint8_t> reply)> done)>;
void set_automation_server(AutomationServer server);

void set_device_transport(std::shared_ptr<DeviceTransport> transport);
std::shared_ptr<DeviceTransport> device_transport();
// A simhost client of the machine at root.
std::shared_ptr<DeviceTransport> make_remote_transport(const std::filesystem::path& root);

// Reads or writes the calling process's memory without faulting: false for
// a range that is not mapped with the access.
// The event behind one of the program's handles, for a driver that
// references it: *set sets it (and holds it, whatever becomes of the
// handle). STATUS_INVALID_HANDLE for no open handle, STATUS_OBJECT_TYPE_MISMATCH
// for another kind of object, STATUS_ACCESS_DENIED when the handle lacks a
// right of desired.
NTSTATUS program_event(HANDLE handle, ACCESS_MASK desired, std::function<void()>* set);

bool copy_from_program(void* to, const void* from, size_t bytes);
bool copy_to_program(void* to, const void* from, size_t bytes);
// Whether every page of the range can be read (what a probe finds); with
// program_writable, also written. A write probe rewrites one byte of each
// page with its own value (a buffer handed to a request belongs to it).
bool probe_pages(const void* p, size_t n, bool write);
bool program_readable(const void* p, size_t n);
bool program_writable(const void* p, size_t n);
// Whether both buffers are writable, proved in one probe.
bool program_writable_both(const void* a, size_t an, const void* b, size_t bn);

}  // namespace win32
