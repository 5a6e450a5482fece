// The protocol between a user-mode process and simhost.
//
// Everything that crosses the socket is declared here: one record per
// request with its reply, little-endian, fixed layout, no pointers (client
// addresses travel as plain 64-bit numbers that only the client interprets).
// Nothing else crosses, apart from file descriptors (SCM_RIGHTS): the
// client's doorbell that the hello may carry, and the machine's physical
// memory and the connection's message ring that the hello reply carries.
//
// Connections (Unix-domain stream sockets to kSocketName in the machine root):
//   process connection  the first one a process opens. Client: Hello (+ an
//                       eventfd, its doorbell, or none); host: HelloReply (+
//                       the physical-memory fd). Afterwards the host sends the
//                       process's events on it (completions of pended
//                       requests, device and interface notifications) and its
//                       callbacks outside a request, which the client answers
//                       on it. With a doorbell, the host writes its messages
//                       into the message ring (machine/hostring.h) where they
//                       fit, else on the socket, as one stream in order (a
//                       to_socket record and a to_ring message mark the
//                       turns), and adds 1 to the doorbell after each message
//                       it wrote to the ring and each send that put bytes on
//                       the socket, so that the client may wait on the
//                       doorbell alone (any other descriptor in its place
//                       fails the hello).
//                       Its end is the end of the process: the host runs the
//                       process down (cancels its requests, closes its handles).
//   thread connection   one per client thread that does device I/O. Client:
//                       Attach (naming its session by the token the hello
//                       reply gave); host: AttachReply. Then strictly one request
//                       at a time from that thread, each answered by its
//                       reply; while a request runs the host may send
//                       callbacks (memory access and mapping in the client),
//                       each answered by the client before the reply comes.
//                       Its end cancels the thread's pending requests.
// A thread connection belongs to the session its token names, and only when
// it comes from the same peer pid (SO_PEERCRED); peers of another uid are
// refused. A session can be attached to once its hello reply was sent.
// Handles of another process: a duplicate request names a live process
// connection of the machine by its peer pid; the host makes the new handle
// of the file object in that session and has the client there take it
// (adopt_file on its process connection) before the duplicate's reply
// gives the caller the handle's value in the target.
//
// Framing: every message is a Header followed by its record and, for the
// records that say so, a variable tail. Header.size counts the whole message.
// A reply has the type of its request with kReplyBit set and the request's id.
// A request whose record or tail is malformed fails alone (a reply with
// STATUS_INVALID_PARAMETER); only a header that breaks the framing ends its
// connection, and only a broken process connection ends the session.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/types.h"

namespace hostproto {

inline constexpr uint32_t kVersion = 5;
inline constexpr const char* kSocketName = "simhost.sock";
// Largest message (header + record + tail) either side accepts.
inline constexpr uint32_t kMaxMessage = 16u << 20;
inline constexpr uint32_t kMaxPathChars = 2048;
inline constexpr uint16_t kReplyBit = 0x8000;
// The first record of a connection (hello or attach) is at most this big.
inline constexpr uint32_t kMaxFirstMessage = 16 + 16 + kMaxPathChars * 2;
// The page size the client and host share (the hello reply repeats it).
inline constexpr uint32_t kPageSize = 4096;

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
    duplicate = 20,  // another process's handle of one of the caller's files
    // host -> client, answered by the client: on the thread connection while
    // that thread's request runs, else on the process connection
    mem_read = 40,
    mem_write = 41,
    map_view = 42,
    unmap_view = 43,
    event_reference = 44,  // the kernel references one of the client's events
    adopt_file = 45,       // a handle of a file object another process duplicated here
    // process connection, host -> client
    completion = 60,
    device_event = 61,
    interface_event = 62,
    event_set = 63,      // sets an event the kernel referenced
    event_release = 64,  // the kernel's reference ended
    // the message ring (machine/hostring.h): the rest of the ring up to its
    // end is unused; the next messages come on the socket (a ring record);
    // the next messages come on the ring again (a socket message)
    ring_pad = 65,
    to_socket = 66,
    to_ring = 67,
};

constexpr uint16_t reply_of(Type t) { return static_cast<uint16_t>(static_cast<uint16_t>(t) | kReplyBit); }

struct Header {
    uint32_t size;  // whole message in bytes
    uint16_t type;  // Type, or reply_of(Type)
    uint16_t flags;
    uint64_t id;  // request id; a reply or callback answer repeats it
};
static_assert(sizeof(Header) == 16);
static_assert(offsetof(Header, size) == 0 && offsetof(Header, type) == 4 && offsetof(Header, flags) == 6 &&
              offsetof(Header, id) == 8);

// Status-only reply (close, cancel, notify_*, mem_write, map_view, unmap_view).
struct StatusReply {
    NTSTATUS status;
    uint32_t reserved;
};
static_assert(sizeof(StatusReply) == 8);
static_assert(offsetof(StatusReply, status) == 0);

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
static_assert(offsetof(HelloRequest, version) == 0 && offsetof(HelloRequest, pid) == 4 &&
              offsetof(HelloRequest, image_chars) == 8);

// With STATUS_SUCCESS the message carries the physical-memory fd and, when
// ring_bytes is not 0, the fd of the process connection's message ring
// (machine/hostring.h; given only to a client that gave a doorbell). The
// client checks version (kVersion), page_size (kPageSize), that the first
// fd holds physmem_size bytes (a whole number of pages) and the ring's size.
struct HelloReply {
    NTSTATUS status;
    uint32_t version;
    uint64_t process_id;  // the kernel's id of the client process
    uint64_t physmem_size;
    uint32_t page_size;
    uint32_t ring_bytes;
    uint64_t session;  // the token each AttachRequest repeats
};
static_assert(sizeof(HelloReply) == 40);
static_assert(offsetof(HelloReply, status) == 0 && offsetof(HelloReply, version) == 4 &&
              offsetof(HelloReply, process_id) == 8 && offsetof(HelloReply, physmem_size) == 16 &&
              offsetof(HelloReply, page_size) == 24 && offsetof(HelloReply, session) == 32);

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
static_assert(offsetof(CompletionEvent, request) == 0 && offsetof(CompletionEvent, status) == 8 &&
              offsetof(CompletionEvent, flags) == 12 && offsetof(CompletionEvent, information) == 16 &&
              offsetof(CompletionEvent, out_len) == 24);

// A target-device custom notification. Tail: data_len bytes.
struct DeviceEvent {
    uint64_t registration;
    GUID event;
    int32_t name_offset;
    uint32_t data_len;
};
static_assert(sizeof(DeviceEvent) == 32);
static_assert(offsetof(DeviceEvent, registration) == 0 && offsetof(DeviceEvent, event) == 8 &&
              offsetof(DeviceEvent, name_offset) == 24 && offsetof(DeviceEvent, data_len) == 28);

// Arrival (1) or removal (0) of a device interface. Tail: path UTF-16 units
// (the "\\?\..." path a program opens).
struct InterfaceEvent {
    uint64_t registration;
    GUID interface_class;
    uint32_t arrival;
    uint32_t path_chars;
};
static_assert(sizeof(InterfaceEvent) == 32);
static_assert(offsetof(InterfaceEvent, registration) == 0 && offsetof(InterfaceEvent, interface_class) == 8 &&
              offsetof(InterfaceEvent, arrival) == 24 && offsetof(InterfaceEvent, path_chars) == 28);

// ---- thread connection ----

struct AttachRequest {
    uint32_t version;
    uint32_t tid;
    uint64_t session;  // HelloReply::session
};
static_assert(sizeof(AttachRequest) == 16);
static_assert(offsetof(AttachRequest, version) == 0 && offsetof(AttachRequest, tid) == 4 &&
              offsetof(AttachRequest, session) == 8);

struct AttachReply {
    NTSTATUS status;
    uint32_t reserved;
    uint64_t thread_id;  // the kernel's id of the client thread
};
static_assert(sizeof(AttachReply) == 16);
static_assert(offsetof(AttachReply, status) == 0 && offsetof(AttachReply, thread_id) == 8);

// CreateRequest's disposition and flags (the CreateFileW values a device open uses).
inline constexpr uint32_t kOpenExisting = 3;              // OPEN_EXISTING
inline constexpr uint32_t kFlagOverlapped = 0x40000000u;  // FILE_FLAG_OVERLAPPED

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
static_assert(offsetof(CreateRequest, desired_access) == 0 && offsetof(CreateRequest, share_mode) == 4 &&
              offsetof(CreateRequest, disposition) == 8 && offsetof(CreateRequest, flags_and_attributes) == 12 &&
              offsetof(CreateRequest, path_chars) == 16);

struct CreateReply {
    NTSTATUS status;
    uint32_t reserved;
    uint64_t file;  // the host's name for the file object, per process
};
static_assert(sizeof(CreateReply) == 16);
static_assert(offsetof(CreateReply, status) == 0 && offsetof(CreateReply, file) == 8);

struct CloseRequest {
    uint64_t file;
};
static_assert(sizeof(CloseRequest) == 8);

// DuplicateHandle of a device file into another process of the machine.
// Tail: path_chars UTF-16 units, the path the new handle keeps (the
// client's, not interpreted by the host). The host checks that file is the
// caller's (STATUS_INVALID_HANDLE), that target_pid names a live process
// connection of the machine (STATUS_PROCESS_IS_TERMINATING for none, or
// one that is ending) and, without kDuplicateSameAccess, that
// desired_access is no more than the source holds (STATUS_ACCESS_DENIED);
// unknown option bits are STATUS_INVALID_PARAMETER.
inline constexpr uint32_t kDuplicateSameAccess = 0x2;  // DUPLICATE_SAME_ACCESS
struct DuplicateRequest {
    uint64_t file;
    uint32_t target_pid;
    uint32_t desired_access;
    uint32_t options;
    uint32_t path_chars;
};
static_assert(sizeof(DuplicateRequest) == 24);
static_assert(offsetof(DuplicateRequest, file) == 0 && offsetof(DuplicateRequest, target_pid) == 8 &&
              offsetof(DuplicateRequest, desired_access) == 12 && offsetof(DuplicateRequest, options) == 16 &&
              offsetof(DuplicateRequest, path_chars) == 20);

// handle: the value of the new handle in the target process.
struct DuplicateReply {
    NTSTATUS status;
    uint32_t reserved;
    uint64_t handle;
};
static_assert(sizeof(DuplicateReply) == 16);
static_assert(offsetof(DuplicateReply, status) == 0 && offsetof(DuplicateReply, handle) == 8);

// Buffer flags of the I/O requests: what the client found it can do with
// its buffers (machine/iorules.h says which bytes travel). An output with
// none of the two flags is writable.
inline constexpr uint32_t kInUnreadable = 1u << 0;    // the client could not read its input
inline constexpr uint32_t kOutUnreachable = 1u << 1;  // ... nor read (or write) its output buffer
inline constexpr uint32_t kOverlapped = 1u << 2;      // the handle was opened for overlapped I/O
inline constexpr uint32_t kOutReadOnly = 1u << 3;     // the output can be read, not written

// Device control. Tail: in_sent input bytes, then out_sent bytes of the
// output buffer's present contents (the outputs a driver may read: the
// direct methods and METHOD_NEITHER). A buffer with its address 0 is absent.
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
    uint64_t reserved;
};
static_assert(sizeof(IoctlRequest) == 64);
static_assert(offsetof(IoctlRequest, file) == 0 && offsetof(IoctlRequest, request) == 8 &&
              offsetof(IoctlRequest, in_addr) == 16 && offsetof(IoctlRequest, out_addr) == 24 &&
              offsetof(IoctlRequest, code) == 32 && offsetof(IoctlRequest, in_len) == 36 &&
              offsetof(IoctlRequest, out_len) == 40 && offsetof(IoctlRequest, flags) == 44 &&
              offsetof(IoctlRequest, in_sent) == 48 && offsetof(IoctlRequest, out_sent) == 52);

// Read and write. A write's tail holds data_sent bytes of its buffer.
struct RwRequest {
    uint64_t file;
    uint64_t request;
    uint64_t buffer_addr;
    int64_t offset;  // -1: the file's current position
    uint32_t length;
    uint32_t flags;
    uint32_t data_sent;
    uint32_t reserved;
};
static_assert(sizeof(RwRequest) == 48);
static_assert(offsetof(RwRequest, file) == 0 && offsetof(RwRequest, request) == 8 &&
              offsetof(RwRequest, buffer_addr) == 16 && offsetof(RwRequest, offset) == 24 &&
              offsetof(RwRequest, length) == 32 && offsetof(RwRequest, flags) == 36 &&
              offsetof(RwRequest, data_sent) == 40);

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
static_assert(offsetof(IoReply, status) == 0 && offsetof(IoReply, flags) == 4 && offsetof(IoReply, information) == 8 &&
              offsetof(IoReply, out_len) == 16);

// CancelIo (request 0: every request of this thread on the file) and
// CancelIoEx (all_threads 1; request 0: every request on the file).
struct CancelRequest {
    uint64_t file;
    uint64_t request;
    uint32_t all_threads;
    uint32_t reserved;
};
static_assert(sizeof(CancelRequest) == 24);
static_assert(offsetof(CancelRequest, file) == 0 && offsetof(CancelRequest, request) == 8 &&
              offsetof(CancelRequest, all_threads) == 16);

struct NotifyHandleRequest {
    uint64_t file;
    uint64_t registration;  // the client's tag, repeated in each DeviceEvent
};
static_assert(sizeof(NotifyHandleRequest) == 16);
static_assert(offsetof(NotifyHandleRequest, file) == 0 && offsetof(NotifyHandleRequest, registration) == 8);

struct NotifyInterfaceRequest {
    GUID interface_class;
    uint64_t registration;
};
static_assert(sizeof(NotifyInterfaceRequest) == 24);
static_assert(offsetof(NotifyInterfaceRequest, interface_class) == 0 &&
              offsetof(NotifyInterfaceRequest, registration) == 16);

struct NotifyRemoveRequest {
    uint64_t registration;
};
static_assert(sizeof(NotifyRemoveRequest) == 8);
static_assert(offsetof(NotifyRemoveRequest, registration) == 0);

// ---- callbacks, host -> client (see Type) ----

struct MemReadRequest {
    uint64_t address;
    uint32_t length;
    uint32_t reserved;
};
static_assert(sizeof(MemReadRequest) == 16);
static_assert(offsetof(MemReadRequest, address) == 0 && offsetof(MemReadRequest, length) == 8);

// Tail: length bytes when status is STATUS_SUCCESS.
struct MemReadReply {
    NTSTATUS status;
    uint32_t length;
};
static_assert(sizeof(MemReadReply) == 8);
static_assert(offsetof(MemReadReply, status) == 0 && offsetof(MemReadReply, length) == 4);

// Tail: length bytes. Answered by StatusReply.
struct MemWriteRequest {
    uint64_t address;
    uint32_t length;
    uint32_t reserved;
};
static_assert(sizeof(MemWriteRequest) == 16);
static_assert(offsetof(MemWriteRequest, address) == 0 && offsetof(MemWriteRequest, length) == 8);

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
static_assert(offsetof(MapViewRequest, offset) == 0 && offsetof(MapViewRequest, length) == 8 &&
              offsetof(MapViewRequest, address) == 16 && offsetof(MapViewRequest, writable) == 24);

// Answered by StatusReply. revoked: the client did not ask (the pages are
// being freed); it keeps the addresses inaccessible instead of freeing them.
struct UnmapViewRequest {
    uint64_t address;
    uint64_t length;
    uint32_t revoked;
    uint32_t reserved;
};
static_assert(sizeof(UnmapViewRequest) == 24);
static_assert(offsetof(UnmapViewRequest, address) == 0 && offsetof(UnmapViewRequest, length) == 8 &&
              offsetof(UnmapViewRequest, revoked) == 16);

// ---------------------------------------------------------------- client events
// A driver references an event handle of the client (a notification the
// client asked for). The client checks the handle: its own, an event,
// granted every right of desired_access; then it keeps the event under a
// number of its choosing until event_release names that number.
struct EventReferenceRequest {
    uint64_t handle;
    uint32_t desired_access;
    uint32_t reserved;
};
static_assert(sizeof(EventReferenceRequest) == 16);
static_assert(offsetof(EventReferenceRequest, handle) == 0 && offsetof(EventReferenceRequest, desired_access) == 8);

// STATUS_INVALID_HANDLE, STATUS_OBJECT_TYPE_MISMATCH or STATUS_ACCESS_DENIED
// when the handle does not qualify; reference: the client's number for it.
struct EventReferenceReply {
    NTSTATUS status;
    uint32_t reserved;
    uint64_t reference;
};
static_assert(sizeof(EventReferenceReply) == 16);
static_assert(offsetof(EventReferenceReply, status) == 0 && offsetof(EventReferenceReply, reference) == 8);

// A handle for the client: file is the host's name for the file object in
// this session (as CreateReply::file), granted_access the handle's access,
// flags kOverlapped for a file opened for overlapped I/O. Tail: path_chars
// UTF-16 units (DuplicateRequest's path). Answered by AdoptFileReply.
struct AdoptFileRequest {
    uint64_t file;
    uint32_t granted_access;
    uint32_t flags;
    uint32_t path_chars;
    uint32_t reserved;
};
static_assert(sizeof(AdoptFileRequest) == 24);
static_assert(offsetof(AdoptFileRequest, file) == 0 && offsetof(AdoptFileRequest, granted_access) == 8 &&
              offsetof(AdoptFileRequest, flags) == 12 && offsetof(AdoptFileRequest, path_chars) == 16);

// handle: the client's handle of the file (its CloseHandle closes file).
struct AdoptFileReply {
    NTSTATUS status;
    uint32_t reserved;
    uint64_t handle;
};
static_assert(sizeof(AdoptFileReply) == 16);
static_assert(offsetof(AdoptFileReply, status) == 0 && offsetof(AdoptFileReply, handle) == 8);

// event_set and event_release (posted, not answered).
struct EventNotice {
    uint64_t reference;
};
static_assert(sizeof(EventNotice) == 8);

}  // namespace hostproto
