// The protocol between the processes of the simulated PC and simhost.
//
// Everything that crosses is declared here: one message type list, one
// version, one record per request with its reply, little-endian, fixed
// layout, no pointers (client addresses travel as plain 64-bit numbers that
// only the client interprets). Nothing else crosses, apart from file
// descriptors (SCM_RIGHTS): the client's doorbell that the hello may carry,
// and the machine's physical memory and the connection's message ring that
// the hello reply carries.
//
// Every connection starts with its hello: a first message whose record
// begins with Hello, naming the protocol version (kVersion) and the
// connection's role; the role says which messages the connection carries
// (role_of). A hello of another version is refused with
// STATUS_REVISION_MISMATCH in its reply, one whose role does not match its
// message, or that is malformed, with STATUS_INVALID_PARAMETER; either way
// the connection then ends.
//
// Connections (Unix-domain stream sockets to kSocketName in the machine
// root, unless said otherwise):
//   process connection  the first one a process opens. Client: Hello (+ an
//                       eventfd, its doorbell, or none); host: HelloReply (+
//                       the physical-memory fd). Afterwards the host sends the
//                       process's events on it (completions of pended
//                       requests, device and interface notifications,
//                       messages posted to its windows), its callbacks
//                       outside a request and messages sent to its windows,
//                       which the client answers on it, and automation
//                       requests for the program's GUI, which it answers
//                       there once served. With a doorbell, the host writes
//                       its messages into the message ring (machine/hostring.h) where they
//                       fit, else on the socket, as one stream in order (a
//                       to_socket record and a to_ring message mark the
//                       turns), and adds 1 to the doorbell after each message
//                       it wrote to the ring and each send that put bytes on
//                       the socket, so that the client may wait on the
//                       doorbell alone (any other descriptor in its place
//                       fails the hello).
//                       Its end is the end of the process: the host runs the
//                       process down (cancels its requests, closes its handles,
//                       removes its windows).
//   thread connection   one per client thread that does device I/O. Client:
//                       Attach (naming its session by the token the hello
//                       reply gave); host: AttachReply. Then strictly one request
//                       at a time from that thread, each answered by its
//                       reply; while a request runs the host may send
//                       callbacks (memory access and mapping in the client),
//                       each answered by the client before the reply comes.
//                       An overlapped request flagged kHandOff has no reply:
//                       the client goes on at once, the request ends with a
//                       completion event on the process connection, and
//                       the callbacks of its dispatch go there too.
//                       Its end cancels the thread's pending requests.
//   store connection    pnputil: one driver-store request (its hello), the
//                       host's reply, the end.
//   plug connection     simctl: one hot-plug request (its hello), the host's
//                       reply, the end.
//   automation          simctl or a test: automation_hello, answered by
//   connection          HelloStatus; then automation requests one at a
//                       time, each answered by its reply. The host relays a
//                       request to the program that owns its window, as an
//                       automation_serve on that program's process
//                       connection, and the program's answer back.
//   user connection     a process's hotkeys, global atoms and icons
//                       (win32/userhost.h), and simctl's presses, clicks
//                       and shell restarts. Each Windows session has its
//                       own tables: a process's requests reach the tables
//                       of the session the host finds for the connection's
//                       peer pid; presses, icon lists, clicks and shell
//                       restarts reach the console session's. Client: user_hello (UserHello);
//                       host: HelloStatus. Then the client's requests, one
//                       at a time, each answered by a UserReply; between
//                       them the host sends user_post messages (not
//                       answered). Its end is the end of the process's
//                       hotkeys and icons.
//   service channel     a socket pair the service manager gives the service
//                       process it starts (win32/service.h). Service:
//                       service_hello; manager: its HelloStatus. Then the
//                       manager sends control codes and the service its
//                       status records, neither answered.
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

inline constexpr uint32_t kVersion = 8;
inline constexpr const char* kSocketName = "simhost.sock";
// Largest message (header + record + tail) either side accepts.
inline constexpr uint32_t kMaxMessage = 16u << 20;
inline constexpr uint32_t kMaxPathChars = 2048;
inline constexpr uint16_t kReplyBit = 0x8000;
// The first message of a connection (its hello) is at most this big.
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
    // thread connection, client -> host: the session-wide window table
    // (top-level windows of every process, see "windows" below)
    window_create = 70,   // WindowCreateRequest -> WindowReply
    window_update = 71,   // WindowUpdateRequest -> StatusReply
    window_destroy = 72,  // WindowHandleRequest -> StatusReply
    window_find = 73,     // WindowFindRequest -> WindowInfoReply
    window_query = 74,    // WindowHandleRequest -> WindowInfoReply
    window_post = 75,     // WindowMessage -> StatusReply
    window_send = 76,     // WindowSendRequest -> WindowResultReply
    window_list = 77,     // WindowListRequest -> WindowListReply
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
    // process connection, host -> client: a message for one of the
    // client's windows, posted (window_message, not answered) or sent
    // (window_call, answered by WindowResultReply on the process connection)
    window_message = 80,
    window_call = 81,
    // automation connection, client -> host: its hello (Hello), then
    // requests (AutomationRecord; tail: a ui::automation request record),
    // each answered by an AutomationRecord whose tail is the reply record.
    automation_hello = 90,
    automation_request = 91,
    // process connection, host -> client: a request for the program's GUI
    // (AutomationRecord + request record), answered on the process
    // connection, when the program has served it, by an AutomationRecord
    // (+ reply record). Answers come in any order, by id.
    automation_serve = 92,
    // user connection, client -> host (answered by UserReply)
    user_hello = 100,
    register_hotkey = 101,    // HotkeyRequest
    unregister_hotkey = 102,  // HotkeyRequest
    add_atom = 103,           // AtomRequest + name
    find_atom = 104,          // AtomRequest + name
    delete_atom = 105,        // AtomRequest
    atom_name = 106,          // AtomRequest; reply tail: the name
    notify_icon = 107,        // IconRequest + texts
    window_gone = 108,        // HotkeyRequest (hwnd): the window's hotkeys and icons go
    press_keys = 110,         // PressRequest: reply value 1 when a registration took it
    list_icons = 111,         // no record; reply tail: IconEntry + texts, per icon
    click_icon = 112,         // ClickRequest
    restart_shell = 113,      // RestartRequest
    sessions_ended = 130,     // no record: the tables of sessions that no longer exist go
    // user connection, host -> client: a message for a window of the process
    user_post = 120,  // WindowPostEvent
    // store connection, client -> host: the connection's one request
    // (StoreRequest; strings in its tail), answered by StoreReply.
    // Registers an installed kernel driver with the PnP manager and binds
    // it to every present device without a driver that it matches.
    // Strings: service, image path, hardware id...; value: start type.
    install_driver = 200,
    // Unregisters a kernel driver. Strings: service. Reply value: how many
    // started devices keep it until a restart.
    uninstall_driver = 201,
    // Removes a present device from its bus (an orderly eject). Strings:
    // instance id. STATUS_DEVICE_BUSY: in use, removed at the next restart.
    remove_device = 202,
    // Offers every present device without a driver to the PnP manager
    // again. Reply value: how many got one.
    scan_devices = 203,
    // plug connection, client -> host: the connection's one request,
    // answered by PlugReply.
    // A card of the model device (revision revision, -1: the model's own)
    // into slot slot (PlugRequest), with the faults it has from power-on
    // (CardFault bits); the PnP manager adds and starts it before the
    // reply. STATUS_DEVICE_BUSY: the slot holds a card;
    // STATUS_INVALID_PARAMETER: no such slot.
    plug_card = 240,
    // The card in the slot ejected (query-remove, remove): the driver's
    // veto comes back as the status and the card stays.
    // STATUS_NO_SUCH_DEVICE: the slot is empty.
    eject_card = 241,
    // The card in the slot pulled out (surprise removal, then removal).
    // STATUS_NO_SUCH_DEVICE: the slot is empty.
    pull_card = 242,
    // A clock signal at an input of the card in the slot (ClockRequest;
    // rate 0 cuts the signal). STATUS_NO_SUCH_DEVICE: the slot is empty;
    // STATUS_NOT_SUPPORTED: the card has no clock inputs;
    // STATUS_INVALID_PARAMETER: an input, rate or deviation out of range.
    clock_card = 243,
    // The streaming counts of the card in the slot (PlugRequest, device and
    // revision 0), answered by CardCountsReply and its tail.
    // STATUS_NO_SUCH_DEVICE: the slot is empty; STATUS_NOT_SUPPORTED: the
    // machine keeps no counts.
    card_counts = 244,
    // service channel: service -> manager, the hello (Hello), answered by
    // HelloStatus; manager -> service, a control code (ServiceControl);
    // service -> manager, its status (ServiceStatus). Neither of the last
    // two is answered.
    service_hello = 250,
    service_control = 251,
    service_status = 252,
};

// The role a connection names in its hello.
enum class Role : uint32_t {
    process = 1,
    thread = 2,
    store = 3,
    plug = 4,
    service = 5,
    automation = 6,
    user = 7,
};

// The connection each message travels on.
constexpr Role role_of(Type t) {
    switch (t) {
    case Type::hello:
    case Type::completion:
    case Type::device_event:
    case Type::interface_event:
    case Type::event_set:
    case Type::event_release:
    case Type::ring_pad:
    case Type::to_socket:
    case Type::to_ring:
    case Type::window_message:
    case Type::window_call:
    case Type::automation_serve:
        return Role::process;
    case Type::automation_hello:
    case Type::automation_request:
        return Role::automation;
    case Type::attach:
    case Type::create:
    case Type::close:
    case Type::ioctl:
    case Type::read:
    case Type::write:
    case Type::cancel:
    case Type::notify_handle:
    case Type::notify_interface:
    case Type::notify_remove:
    case Type::duplicate:
    case Type::window_create:
    case Type::window_update:
    case Type::window_destroy:
    case Type::window_find:
    case Type::window_query:
    case Type::window_post:
    case Type::window_send:
    case Type::window_list:
        return Role::thread;
    // Callbacks travel on either (see Type); their answers and those of
    // window_call and automation_serve are the only messages a client sends
    // on the process connection after its hello.
    case Type::mem_read:
    case Type::mem_write:
    case Type::map_view:
    case Type::unmap_view:
    case Type::event_reference:
    case Type::adopt_file:
        return Role::process;
    case Type::install_driver:
    case Type::uninstall_driver:
    case Type::remove_device:
    case Type::scan_devices:
        return Role::store;
    case Type::plug_card:
    case Type::eject_card:
    case Type::pull_card:
    case Type::clock_card:
    case Type::card_counts:
        return Role::plug;
    case Type::service_hello:
    case Type::service_control:
    case Type::service_status:
        return Role::service;
    case Type::user_hello:
    case Type::register_hotkey:
    case Type::unregister_hotkey:
    case Type::add_atom:
    case Type::find_atom:
    case Type::delete_atom:
    case Type::atom_name:
    case Type::notify_icon:
    case Type::window_gone:
    case Type::press_keys:
    case Type::list_icons:
    case Type::click_icon:
    case Type::restart_shell:
    case Type::sessions_ended:
    case Type::user_post:
        return Role::user;
    }
    return Role{};
}

// A host -> client callback, answered by the client.
constexpr bool is_callback(Type t) { return t >= Type::mem_read && t <= Type::adopt_file; }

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

// The start of every connection's first record.
struct Hello {
    uint32_t version;  // kVersion
    Role role;
};
static_assert(sizeof(Hello) == 8);
static_assert(offsetof(Hello, version) == 0 && offsetof(Hello, role) == 4);

constexpr Hello hello_of(Role r) { return Hello{kVersion, r}; }

// The reply of a hello whose role has no reply of its own (the service
// channel's), and the start of HelloReply.
struct HelloStatus {
    NTSTATUS status;
    uint32_t version;  // kVersion
};
static_assert(sizeof(HelloStatus) == 8);
static_assert(offsetof(HelloStatus, status) == 0 && offsetof(HelloStatus, version) == 4);

// ---- process connection ----

// Tail: image_chars UTF-16 units of the program's name. The host knows the
// client by the socket's peer; pid is for its reports.
struct HelloRequest {
    Hello hello;  // Role::process
    uint32_t pid;
    uint32_t image_chars;
};
static_assert(sizeof(HelloRequest) == 16);
static_assert(offsetof(HelloRequest, hello) == 0 && offsetof(HelloRequest, pid) == 8 &&
              offsetof(HelloRequest, image_chars) == 12);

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
    Hello hello;  // Role::thread
    uint32_t tid;
    uint32_t reserved;
    uint64_t session;  // HelloReply::session
};
static_assert(sizeof(AttachRequest) == 24);
static_assert(offsetof(AttachRequest, hello) == 0 && offsetof(AttachRequest, tid) == 8 &&
              offsetof(AttachRequest, session) == 16);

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
// The client does not wait for the reply of this overlapped request: the
// host sends none and ends it with a completion event, whatever its status
// (its callbacks go on the process connection meanwhile).
inline constexpr uint32_t kHandOff = 1u << 4;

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

// ---------------------------------------------------------------- windows
// simhost keeps the top-level windows of every client process: handles are
// the host's (unique in the machine), each with its owner (process, thread,
// the process's Windows session), class name, text and visibility as the
// owner reported them. A process's windows leave the table when its process
// connection ends. Messages between processes carry their parameters as
// plain numbers: the host never reads memory of either side for them.
// Strings are tails of UTF-16 units, at most kMaxWindowChars each.
inline constexpr uint32_t kMaxWindowChars = 1024;
// WindowListReply holds at most this many windows.
inline constexpr uint32_t kMaxListedWindows = 2048;

inline constexpr uint32_t kWindowVisible = 1u << 0;

// A new top-level window of the caller's thread tid. Tail: class_chars,
// then text_chars units.
struct WindowCreateRequest {
    uint32_t tid;
    uint32_t flags;  // kWindowVisible
    uint32_t class_chars;
    uint32_t text_chars;
};
static_assert(sizeof(WindowCreateRequest) == 16);
static_assert(offsetof(WindowCreateRequest, tid) == 0 && offsetof(WindowCreateRequest, flags) == 4 &&
              offsetof(WindowCreateRequest, class_chars) == 8 && offsetof(WindowCreateRequest, text_chars) == 12);

// STATUS_INSUFFICIENT_RESOURCES when the table is full.
struct WindowReply {
    NTSTATUS status;
    uint32_t reserved;
    uint64_t hwnd;
};
static_assert(sizeof(WindowReply) == 16);
static_assert(offsetof(WindowReply, status) == 0 && offsetof(WindowReply, hwnd) == 8);

// A caption or visibility change of one of the caller's windows. Tail:
// text_chars units. STATUS_INVALID_HANDLE for a window not the caller's.
struct WindowUpdateRequest {
    uint64_t hwnd;
    uint32_t flags;  // kWindowVisible
    uint32_t text_chars;
};
static_assert(sizeof(WindowUpdateRequest) == 16);
static_assert(offsetof(WindowUpdateRequest, hwnd) == 0 && offsetof(WindowUpdateRequest, flags) == 8 &&
              offsetof(WindowUpdateRequest, text_chars) == 12);

// window_destroy (one of the caller's windows) and window_query (any).
struct WindowHandleRequest {
    uint64_t hwnd;
};
static_assert(sizeof(WindowHandleRequest) == 8);

// FindWindowW over the windows of the caller's Windows session: the newest
// whose class and text match without case. Tail: class_chars, then
// text_chars units; a string left out (kFindAnyClass, kFindAnyText)
// matches every window.
inline constexpr uint32_t kFindAnyClass = 1u << 0;
inline constexpr uint32_t kFindAnyText = 1u << 1;
struct WindowFindRequest {
    uint32_t flags;
    uint32_t reserved;
    uint32_t class_chars;
    uint32_t text_chars;
};
static_assert(sizeof(WindowFindRequest) == 16);
static_assert(offsetof(WindowFindRequest, flags) == 0 && offsetof(WindowFindRequest, class_chars) == 8 &&
              offsetof(WindowFindRequest, text_chars) == 12);

// One window of the table. In WindowInfoReply and WindowListReply it is
// followed by class_chars, then text_chars units.
struct WindowEntry {
    uint64_t hwnd;
    uint32_t pid;  // the owner process (its host pid)
    uint32_t tid;  // the owner thread
    uint32_t session;
    uint32_t flags;  // kWindowVisible
    uint32_t class_chars;
    uint32_t text_chars;
};
static_assert(sizeof(WindowEntry) == 32);
static_assert(offsetof(WindowEntry, hwnd) == 0 && offsetof(WindowEntry, pid) == 8 && offsetof(WindowEntry, tid) == 12 &&
              offsetof(WindowEntry, session) == 16 && offsetof(WindowEntry, flags) == 20 &&
              offsetof(WindowEntry, class_chars) == 24 && offsetof(WindowEntry, text_chars) == 28);

// STATUS_NOT_FOUND: no such window (then no entry follows the status).
struct WindowInfoReply {
    NTSTATUS status;
    uint32_t reserved;
    WindowEntry entry;
};
static_assert(sizeof(WindowInfoReply) == 40);
static_assert(offsetof(WindowInfoReply, status) == 0 && offsetof(WindowInfoReply, entry) == 8);

// The windows of a Windows session, oldest first.
struct WindowListRequest {
    uint32_t session;
    uint32_t reserved;
};
static_assert(sizeof(WindowListRequest) == 8);

// Tail: count entries, each a WindowEntry followed by its strings.
struct WindowListReply {
    NTSTATUS status;
    uint32_t count;
};
static_assert(sizeof(WindowListReply) == 8);

// window_post (client -> host) and window_message (host -> owner): the
// message for hwnd. window_post: STATUS_INVALID_HANDLE for no window of the
// table, STATUS_SUCCESS once the message is on its way to the owner, behind
// every message the same poster posted before.
struct WindowMessage {
    uint64_t hwnd;
    uint32_t message;
    uint32_t reserved;
    uint64_t wparam;
    uint64_t lparam;
};
static_assert(sizeof(WindowMessage) == 32);
static_assert(offsetof(WindowMessage, hwnd) == 0 && offsetof(WindowMessage, message) == 8 &&
              offsetof(WindowMessage, wparam) == 16 && offsetof(WindowMessage, lparam) == 24);

// SendMessageTimeoutW to another process's window: the host hands it to
// the owner (window_call) and answers with the window procedure's result.
// timeout_ms 0xFFFFFFFF: none. STATUS_INVALID_HANDLE: no such window, or it
// went before it ran the message; STATUS_TIMEOUT: no answer in time.
struct WindowSendRequest {
    WindowMessage message;
    uint32_t timeout_ms;
    uint32_t reserved;
};
static_assert(sizeof(WindowSendRequest) == 40);
static_assert(offsetof(WindowSendRequest, message) == 0 && offsetof(WindowSendRequest, timeout_ms) == 32);

// window_send's reply, and the owner's answer to window_call.
struct WindowResultReply {
    NTSTATUS status;
    uint32_t reserved;
    int64_t result;
};
static_assert(sizeof(WindowResultReply) == 16);
static_assert(offsetof(WindowResultReply, status) == 0 && offsetof(WindowResultReply, result) == 8);

// ---------------------------------------------------------------- store connection
// The store's records themselves live in the machine registry, which
// pnputil writes itself; these requests only tell the running machine what
// to do with its devices and drivers now. Strings travel as a tail of
// UTF-16 code units, each string ended by a 0 unit; the record says how many
// strings there are and how many units the tail holds.
inline constexpr uint32_t kMaxStoreTailUnits = 64 * 1024;
inline constexpr uint32_t kMaxStoreStrings = 256;

struct StoreRequest {
    Hello hello;  // Role::store
    uint32_t value;
    uint32_t strings;  // strings in the tail
    uint32_t units;    // UTF-16 units in the tail
};
static_assert(sizeof(StoreRequest) == 20);
static_assert(offsetof(StoreRequest, hello) == 0 && offsetof(StoreRequest, value) == 8 &&
              offsetof(StoreRequest, strings) == 12 && offsetof(StoreRequest, units) == 16);

struct StoreReply {
    NTSTATUS status;
    uint32_t value;
};
static_assert(sizeof(StoreReply) == 8);

// ---------------------------------------------------------------- plug connection
// Cards plugged into a free slot, ejected in order, pulled out, and clock
// signals attached to (or cut from) their inputs.

// Faults of a plugged card (PlugRequest::faults), as a machine
// description's [card] keys name them.
enum CardFault : uint32_t {
    kFaultNoInterrupts = 1,  // "interrupts" = off: no block interrupt ever comes
    kFaultNoFlashImage = 2,  // "flash_image" = none: an erased flash stays erased
};
inline constexpr uint32_t kKnownCardFaults = kFaultNoInterrupts | kFaultNoFlashImage;

struct PlugRequest {
    Hello hello;  // Role::plug
    uint32_t slot;
    uint32_t device;      // plug_card: the model's device id
    int32_t revision;     // plug_card: -1 for the model's own
    uint32_t faults = 0;  // plug_card: CardFault bits; 0 in every other request
};
static_assert(sizeof(PlugRequest) == 24);
static_assert(offsetof(PlugRequest, slot) == 8 && offsetof(PlugRequest, device) == 12 &&
              offsetof(PlugRequest, revision) == 16 && offsetof(PlugRequest, faults) == 20);

// Clock inputs of ClockRequest::input.
enum class ClockInput : uint32_t { word = 0, aes1 = 1, aes2 = 2, aes3 = 3, aes4 = 4, tdm = 5 };
inline constexpr uint32_t kClockInputs = 6;
inline constexpr uint32_t kMaxClockRate = 1'000'000;  // Hz
inline constexpr int32_t kMaxPpmMilli = 1'000'000;    // +-1000 ppm

struct ClockRequest {
    Hello hello;  // Role::plug
    uint32_t slot;
    uint32_t input;     // ClockInput
    uint32_t rate_hz;   // 0: the signal cut; else 1 .. kMaxClockRate
    int32_t ppm_milli;  // the signal's deviation in thousandths of a ppm
};
static_assert(sizeof(ClockRequest) == 24);
static_assert(offsetof(ClockRequest, slot) == 8 && offsetof(ClockRequest, input) == 12 &&
              offsetof(ClockRequest, rate_hz) == 16 && offsetof(ClockRequest, ppm_milli) == 20);

struct PlugReply {
    NTSTATUS status;
    uint32_t value;  // 0
};
static_assert(sizeof(PlugReply) == 8);

// Tail: pairs uint64_t, per output pair k of the card (its output slots 2k
// and 2k+1) the blocks it played that repeated, word for word, what it
// played at the same place of its buffer a pass before (silence aside).
struct CardCountsReply {
    NTSTATUS status;
    uint32_t pairs;
    uint64_t missed_switches;  // the ASIO engine's buffer switches signalled with no read pending, its live clients'
};
static_assert(sizeof(CardCountsReply) == 16);
static_assert(offsetof(CardCountsReply, pairs) == 4 && offsetof(CardCountsReply, missed_switches) == 8);
inline constexpr uint32_t kMaxCountedPairs = 512;

// ---------------------------------------------------------------- automation
// The automation records themselves (ui/automation.h) travel unchanged as
// the tail; the host reads a request's op and window to route it, and
// makes the reply itself when no program answers it. status: a request or
// answer whose record does not hold its tail is STATUS_INVALID_PARAMETER
// (a reply without a tail); a program's answer with STATUS_NOT_SUPPORTED
// says it serves no automation.
inline constexpr uint32_t kMaxAutomationRecord = kMaxMessage - 64;

struct AutomationRecord {
    NTSTATUS status;  // STATUS_SUCCESS in requests
    uint32_t bytes;   // of the tail
};
static_assert(sizeof(AutomationRecord) == 8);
static_assert(offsetof(AutomationRecord, status) == 0 && offsetof(AutomationRecord, bytes) == 4);
// ---------------------------------------------------------------- user connection
// Errors are Win32 error codes (0: success). Strings travel as UTF-16 code
// units, their counts in the record; a count past kMaxUserChars, or a tail
// of another length than the counts say, is ERROR_INVALID_PARAMETER.
inline constexpr uint32_t kMaxUserChars = 256;

struct UserHello {
    Hello hello;  // Role::user
    uint32_t pid;
    uint32_t reserved;
};
static_assert(sizeof(UserHello) == 16);
static_assert(offsetof(UserHello, pid) == 8);

struct UserReply {
    uint32_t error;
    uint32_t value;  // an atom, press_keys' hit
};
static_assert(sizeof(UserReply) == 8);

struct HotkeyRequest {
    uint64_t hwnd;  // 0: the thread's queue
    uint32_t thread;
    int32_t id;
    uint32_t modifiers;
    uint32_t vk;
};
static_assert(sizeof(HotkeyRequest) == 24);
static_assert(offsetof(HotkeyRequest, thread) == 8 && offsetof(HotkeyRequest, id) == 12 &&
              offsetof(HotkeyRequest, modifiers) == 16 && offsetof(HotkeyRequest, vk) == 20);

// Tail (add, find): chars UTF-16 units of the name.
struct AtomRequest {
    uint32_t atom;
    uint32_t chars;
};
static_assert(sizeof(AtomRequest) == 8);

// Tail: tip_chars, info_chars, title_chars UTF-16 units, in that order.
struct IconRequest {
    uint64_t hwnd;
    uint64_t icon;
    uint32_t message;  // NIM_*
    uint32_t id;
    uint32_t flags;
    uint32_t callback_message;
    uint32_t state;
    uint32_t state_mask;
    uint32_t timeout_or_version;
    uint32_t info_flags;
    uint32_t tip_chars;
    uint32_t info_chars;
    uint32_t title_chars;
    uint32_t reserved;
};
static_assert(sizeof(IconRequest) == 64);
static_assert(offsetof(IconRequest, icon) == 8 && offsetof(IconRequest, message) == 16 &&
              offsetof(IconRequest, tip_chars) == 48 && offsetof(IconRequest, title_chars) == 56);

struct PressRequest {
    uint32_t modifiers;  // MOD_*
    uint32_t vk;
};
static_assert(sizeof(PressRequest) == 8);

// The icon at index (in the order of adding), or with pid not 0 the first
// icon of that process.
struct ClickRequest {
    uint32_t index;
    uint32_t pid;
    uint32_t right;
    uint32_t reserved;
};
static_assert(sizeof(ClickRequest) == 16);

struct RestartRequest {
    uint32_t ms;
    uint32_t reserved;
};
static_assert(sizeof(RestartRequest) == 8);

// One icon of list_icons' reply; its texts follow it (tip, balloon title,
// balloon text).
struct IconEntry {
    uint64_t hwnd;
    uint32_t pid;
    uint32_t id;
    uint32_t callback_message;
    uint32_t version;
    uint32_t balloons;  // shown so far; the last one's fields follow
    uint32_t balloon_flags;
    uint32_t balloon_timeout;
    uint32_t tip_chars;
    uint32_t title_chars;
    uint32_t text_chars;
};
static_assert(sizeof(IconEntry) == 48);
static_assert(offsetof(IconEntry, pid) == 8 && offsetof(IconEntry, tip_chars) == 36 &&
              offsetof(IconEntry, text_chars) == 44);

struct WindowPostEvent {
    uint64_t hwnd;  // 0: the thread's queue
    uint64_t wparam;
    int64_t lparam;
    uint32_t thread;
    uint32_t message;
};
static_assert(sizeof(WindowPostEvent) == 32);
static_assert(offsetof(WindowPostEvent, wparam) == 8 && offsetof(WindowPostEvent, lparam) == 16 &&
              offsetof(WindowPostEvent, thread) == 24 && offsetof(WindowPostEvent, message) == 28);

// ---------------------------------------------------------------- service channel
// The service process is outside the machine's trust: a status whose
// record is not one ServiceStatus naming one of the seven service states
// (1 stopped .. 7 paused), or a message of another type, is dropped and the
// channel goes on; a message longer than kMaxServiceMessage breaks the
// framing and ends it.
inline constexpr uint32_t kMaxServiceMessage = 256;

struct ServiceControl {
    uint32_t control;  // SERVICE_CONTROL_*
    uint32_t reserved;
};
static_assert(sizeof(ServiceControl) == 8);

// SERVICE_STATUS, field for field.
struct ServiceStatus {
    uint32_t service_type;
    uint32_t current_state;
    uint32_t controls_accepted;
    uint32_t win32_exit_code;
    uint32_t service_specific_exit_code;
    uint32_t check_point;
    uint32_t wait_hint;
};
static_assert(sizeof(ServiceStatus) == 28);
static_assert(offsetof(ServiceStatus, current_state) == 4 && offsetof(ServiceStatus, controls_accepted) == 8 &&
              offsetof(ServiceStatus, wait_hint) == 24);

}  // namespace hostproto
