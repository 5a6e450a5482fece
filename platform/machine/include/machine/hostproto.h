// The protocol between a user-mode process and simhost.
//
// Everything that crosses the socket is declared here: one record per
// request with its reply, little-endian, fixed layout, no pointers (client
// addresses travel as plain 64-bit numbers that only the client interprets).
// Nothing else crosses, apart from the one file descriptor of the machine's
// physical memory that the hello reply carries (SCM_RIGHTS).
//
// Connections (Unix-domain stream sockets to kSocketName in the machine root):
//   process connection  the first one a process opens. Client: Hello; host:
//                       HelloReply (+ the physical-memory fd). Afterwards the
//                       host sends the process's events on it (completions of
//                       pended requests, device and interface notifications)
//                       and its callbacks outside a request, which the client
//                       answers on it.
//                       Its end is the end of the process: the host runs the
//                       process down (cancels its requests, closes its handles).
//   thread connection   one per client thread that does device I/O. Client:
//                       Attach; host: AttachReply. Then strictly one request
//                       at a time from that thread, each answered by its
//                       reply; while a request runs the host may send
//                       callbacks (memory access and mapping in the client),
//                       each answered by the client before the reply comes.
//                       Its end cancels the thread's pending requests.
// A thread connection belongs to the process whose process connection came
// from the same peer pid (SO_PEERCRED); peers of another uid are refused.
//
// Framing: every message is a Header followed by its record and, for the
// records that say so, a variable tail. Header.size counts the whole message.
// A reply has the type of its request with kReplyBit set and the request's id.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/types.h"

namespace hostproto {

inline constexpr uint32_t kVersion = 1;
inline constexpr const char* kSocketName = "simhost.sock";
// Largest message (header + record + tail) either side accepts.
inline constexpr uint32_t kMaxMessage = 16u << 20;
inline constexpr uint32_t kMaxPathChars = 2048;
inline constexpr uint16_t kReplyBit = 0x8000;

enum class Type : uint16_t {
    // process connection, client -> host
    hello = 1,
    // thread connection, client -> host
    attach = 10,
    create = 11,
    close = 12,
    ioctl = 13,
    read = 14,
    write = 15,
    cancel = 16,
    notify_handle = 17,     // register for target-device events of a handle
    notify_interface = 18,  // register for arrival/removal of an interface class
    notify_remove = 19,
    // host -> client, answered by the client: on the thread connection while
    // that thread's request runs, else on the process connection
    mem_read = 40,
    mem_write = 41,
    map_view = 42,
    unmap_view = 43,
    // process connection, host -> client
    completion = 60,
    device_event = 61,
    interface_event = 62,
};

constexpr uint16_t reply_of(Type t) { return static_cast<uint16_t>(static_cast<uint16_t>(t) | kReplyBit); }

struct Header {
    uint32_t size;  // whole message in bytes
    uint16_t type;  // Type, or reply_of(Type)
    uint16_t flags;
    uint64_t id;  // request id; a reply or callback answer repeats it
};
static_assert(sizeof(Header) == 16);

// Status-only reply (close, cancel, notify_*, mem_write, map_view, unmap_view).
struct StatusReply {
    NTSTATUS status;
    uint32_t reserved;
};
static_assert(sizeof(StatusReply) == 8);

// ---- process connection ----

// Tail: image_chars UTF-16 units of the program's name. The host knows the
// client by the socket's peer; pid is for its reports.
struct HelloRequest {
    uint32_t version;
    uint32_t pid;
    uint32_t image_chars;
    uint32_t reserved;
};
static_assert(sizeof(HelloRequest) == 16);

// With STATUS_SUCCESS the message carries the physical-memory fd.
struct HelloReply {
    NTSTATUS status;
    uint32_t version;
    uint64_t process_id;  // the kernel's id of the client process
    uint64_t physmem_size;
    uint32_t page_size;
    uint32_t reserved;
};
static_assert(sizeof(HelloReply) == 32);

// Completion of a request that returned STATUS_PENDING.
// Tail: out_len bytes for the client's output buffer.
struct CompletionEvent {
    uint64_t request;  // the client's tag from the request
    NTSTATUS status;
    uint32_t flags;  // IoReply flags
    uint64_t information;
    uint32_t out_len;
    uint32_t reserved;
};
static_assert(sizeof(CompletionEvent) == 32);

// A target-device custom notification. Tail: data_len bytes.
struct DeviceEvent {
    uint64_t registration;
    GUID event;
    int32_t name_offset;
    uint32_t data_len;
};
static_assert(sizeof(DeviceEvent) == 32);

// Arrival (1) or removal (0) of a device interface. Tail: path UTF-16 units
// (the "\\?\..." path a program opens).
struct InterfaceEvent {
    uint64_t registration;
    GUID interface_class;
    uint32_t arrival;
    uint32_t path_chars;
};
static_assert(sizeof(InterfaceEvent) == 32);

// ---- thread connection ----

struct AttachRequest {
    uint32_t version;
    uint32_t tid;
};
static_assert(sizeof(AttachRequest) == 8);

struct AttachReply {
    NTSTATUS status;
    uint32_t reserved;
    uint64_t thread_id;  // the kernel's id of the client thread
};
static_assert(sizeof(AttachReply) == 16);

// Tail: path_chars UTF-16 units (the path as the program gave it).
struct CreateRequest {
    uint32_t desired_access;
    uint32_t share_mode;
    uint32_t disposition;
    uint32_t flags_and_attributes;
    uint32_t path_chars;
    uint32_t reserved;
};
static_assert(sizeof(CreateRequest) == 24);

struct CreateReply {
    NTSTATUS status;
    uint32_t reserved;
    uint64_t file;  // the host's name for the file object, per process
};
static_assert(sizeof(CreateReply) == 16);

struct CloseRequest {
    uint64_t file;
};
static_assert(sizeof(CloseRequest) == 8);

// Buffer flags of the I/O requests.
inline constexpr uint32_t kInUnreadable = 1u << 0;   // the client could not read its input
inline constexpr uint32_t kOutUnwritable = 1u << 1;  // ... nor write its output buffer
inline constexpr uint32_t kOverlapped = 1u << 2;     // the handle was opened for overlapped I/O

// Device control. Tail: in_sent input bytes, then out_sent bytes of the
// output buffer's present contents (in-out buffers of METHOD_NEITHER and
// direct-out requests), then probe_sent bytes the host ignores (one of each
// page of an output buffer that does not travel: the client's send read
// them, so the buffer is readable). A buffer with its address 0 is absent.
struct IoctlRequest {
    uint64_t file;
    uint64_t request;  // tag for a completion event; 0 for a synchronous handle
    uint64_t in_addr;
    uint64_t out_addr;
    uint32_t code;
    uint32_t in_len;
    uint32_t out_len;
    uint32_t flags;
    uint32_t in_sent;
    uint32_t out_sent;
    uint32_t probe_sent;
    uint32_t reserved;
};
static_assert(sizeof(IoctlRequest) == 64);

// Read and write. A write's tail holds data_sent bytes of its buffer, then
// probe_sent bytes of a read's buffer (as IoctlRequest's).
struct RwRequest {
    uint64_t file;
    uint64_t request;
    uint64_t buffer_addr;
    int64_t offset;  // -1: the file's current position
    uint32_t length;
    uint32_t flags;
    uint32_t data_sent;
    uint32_t probe_sent;
};
static_assert(sizeof(RwRequest) == 48);

// Reply of ioctl, read and write. STATUS_PENDING: the result comes later
// as a CompletionEvent for the request's tag. Tail: out_len bytes for the
// client's output buffer (the output or read buffer from offset 0).
struct IoReply {
    NTSTATUS status;
    uint32_t flags;
    uint64_t information;
    uint32_t out_len;
    uint32_t reserved;
};
static_assert(sizeof(IoReply) == 24);

// CancelIo (request 0: every request of this thread on the file) and
// CancelIoEx (all_threads 1; request 0: every request on the file).
struct CancelRequest {
    uint64_t file;
    uint64_t request;
    uint32_t all_threads;
    uint32_t reserved;
};
static_assert(sizeof(CancelRequest) == 24);

struct NotifyHandleRequest {
    uint64_t file;
    uint64_t registration;  // the client's tag, repeated in each DeviceEvent
};
static_assert(sizeof(NotifyHandleRequest) == 16);

struct NotifyInterfaceRequest {
    GUID interface_class;
    uint64_t registration;
};
static_assert(sizeof(NotifyInterfaceRequest) == 24);

struct NotifyRemoveRequest {
    uint64_t registration;
};
static_assert(sizeof(NotifyRemoveRequest) == 8);

// ---- callbacks, host -> client (see Type) ----

struct MemReadRequest {
    uint64_t address;
    uint32_t length;
    uint32_t reserved;
};
static_assert(sizeof(MemReadRequest) == 16);

// Tail: length bytes when status is STATUS_SUCCESS.
struct MemReadReply {
    NTSTATUS status;
    uint32_t length;
};
static_assert(sizeof(MemReadReply) == 8);

// Tail: length bytes. Answered by StatusReply.
struct MemWriteRequest {
    uint64_t address;
    uint32_t length;
    uint32_t reserved;
};
static_assert(sizeof(MemWriteRequest) == 16);

// Map length bytes of the physical-memory fd from offset (both page
// aligned) at exactly address in the client (simhost maps the same pages at
// the same address). Answered by StatusReply: STATUS_CONFLICTING_ADDRESSES
// when the client has something there.
struct MapViewRequest {
    uint64_t offset;
    uint64_t length;
    uint64_t address;
    uint32_t writable;
    uint32_t reserved;
};
static_assert(sizeof(MapViewRequest) == 32);

// Answered by StatusReply. revoked: the client did not ask (the pages are
// being freed); it keeps the addresses inaccessible instead of freeing them.
struct UnmapViewRequest {
    uint64_t address;
    uint64_t length;
    uint32_t revoked;
    uint32_t reserved;
};
static_assert(sizeof(UnmapViewRequest) == 24);

}  // namespace hostproto
