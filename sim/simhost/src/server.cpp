#include "server.h"

#include "automation.h"

#include "simhost/plug_requests.h"
#include "simhost/store_sync.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text.h"
#include "kernel/io_user.h"
#include "kernel/mm.h"
#include "kernel/process_client.h"
#include "kernel/thread.h"
#include "kernel_channel.h"
#include "machine/description.h"
#include "machine/hostchannel.h"
#include "machine/hostring.h"
#include "machine/pi_mutex.h"
#include "machine/physmem.h"
#include "server_decode.h"
#include "win32/psapi.h"
#include "windows.h"

namespace sim {

using namespace hostproto;
using namespace std::chrono_literals;

namespace {

constexpr int kFirstRecordMs = 5000;      // for the whole first record
constexpr int64_t kRundownWaitNs = 5'000'000'000;
constexpr size_t kOutboxLimit = 16u << 20;  // bytes a client may leave unread
using wire::kMaxIoLength;
static_assert(machine::kPageSize == kPageSize);

// Whether a debugger traces this process (its time-outs are then off).
bool traced() {
    FILE* f = std::fopen("/proc/self/status", "re");
    if (!f) return false;
    char line[256];
    bool yes = false;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "TracerPid:", 10) == 0) yes = std::atoi(line + 10) != 0;
    std::fclose(f);
    return yes;
}

uint64_t random_token() {
    uint64_t t = 0;
    while (t == 0)
        if (getrandom(&t, sizeof t, 0) != sizeof t) t = 0;
    return t;
}

std::span<const std::byte> as_bytes(const void* p, size_t n) { return {static_cast<const std::byte*>(p), n}; }

bool peer(int fd, ucred* c) {
    socklen_t len = sizeof *c;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, c, &len) == 0;
}

}  // namespace

// How a message went: served, a record that breaks the protocol (the
// request fails alone), a reply that could not be sent (the connection
// ends), or a connection served to its end.
enum class Server::Served { ok, broken, unsent, ended };

// One connection as its dispatch sees it: its session once a thread
// connection is attached; before that, the peer and the descriptor its
// hello may carry.
struct Server::Connection {
    Channel* channel;
    ucred peer{};
    int doorbell = -1;  // taken by the process connection's session
    Session* session = nullptr;
};

// The request a worker thread runs now: callbacks to the client go on its
// connection.
struct Serving {
    Session* session;
    Channel* channel;
    std::vector<std::pair<ULONG_PTR, std::vector<uint8_t>>> write_backs;  // sent once the dispatch returned
};
thread_local Serving* t_serving = nullptr;

class Session;

// The kernel's handle on a client: forwards to the session while it lives.
class ClientRef final : public kernel::RemoteClient {
public:
    explicit ClientRef(std::weak_ptr<Session> s) : session_(std::move(s)) {}
    NTSTATUS read_memory(ULONG_PTR address, void* into, SIZE_T bytes) override;
    NTSTATUS write_memory(ULONG_PTR address, const void* from, SIZE_T bytes) override;
    void write_back(ULONG_PTR address, std::vector<uint8_t> bytes) override;
    NTSTATUS map(uint64_t file_offset, SIZE_T bytes, bool writable, ULONG_PTR address) override;
    void unmap(ULONG_PTR address, SIZE_T bytes, bool revoked) override;
    NTSTATUS reference_event(uint64_t handle, ACCESS_MASK desired, std::unique_ptr<kernel::UserEvent>* out) override;

    // DuplicateHandle of one of this client's files into the client
    // process target_pid: *handle is the new handle's value there.
    NTSTATUS duplicate(const DuplicateRequest& q, const std::u16string& path, uint64_t* handle);
    // This client takes a handle another session duplicated: it is this
    // session's file until the client closes it (or ends).
    NTSTATUS adopt_file(std::unique_ptr<kernel::io::UserFile> dup, ACCESS_MASK granted, const std::u16string& path,
                        uint64_t* handle);

private:
    std::weak_ptr<Session> session_;
};

class Session final : public kernel::RemoteClient, public std::enable_shared_from_this<Session> {
public:
    Session(Server* server, int pid) : server_(server), pid_(pid), token_(random_token()) {
        wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~Session() override {
        if (window_link_) window_table().detach(window_link_);  // a session that never ran
        if (wake_fd_ >= 0) ::close(wake_fd_);
        if (doorbell_fd_ >= 0) ::close(doorbell_fd_);
        if (ring_fd_ >= 0) ::close(ring_fd_);
        if (ring_memory_) munmap(ring_memory_, kRingFileBytes);
    }

    int pid() const { return pid_; }
    uint64_t token() const { return token_; }
    bool ending() const { return ending_; }
    // Nothing of the client's in the kernel and no thread connected: ending
    // it costs the client nothing but a new hello.
    bool idle() {
        std::lock_guard g(lock_);
        return workers_.empty() && watches_.empty() && kernel_ && kernel_->files() == 0 &&
               kernel::io::process_io_count(process_->eprocess()) == 0;
    }

    // The hello of the process connection (its version and role checked):
    // the process is made and told where physical memory is.
    // The session is published (attachable by its token) just before the
    // reply goes; a refused hello leaves nothing behind.
    // doorbell: the descriptor the hello carried (-1: none), now the session's.
    bool start(Channel channel, const Message& hello, int doorbell) {
        process_channel_ = std::move(channel);
        doorbell_fd_ = doorbell;
        HelloReply r{};
        r.version = kVersion;
        auto q = wire::decode_hello(hello);
        if (!q || (doorbell_fd_ >= 0 && !is_eventfd(doorbell_fd_))) r.status = STATUS_INVALID_PARAMETER;
        if (r.status) {
            process_channel_.send(reply_of(Type::hello), hello.header.id, {bytes_of(r)});
            return false;
        }
        process_ = kernel::create_remote_process(q->image, std::make_shared<ClientRef>(weak_from_this()));
        kernel_ = std::make_unique<KernelChannel>(process_, shadow_copies());
        auto& pm = machine::physical_memory();
        r.status = STATUS_SUCCESS;
        r.process_id = process_->id();
        r.physmem_size = pm.size();
        r.page_size = kPageSize;
        r.session = token_;
        if (doorbell_fd_ >= 0 && make_ring()) r.ring_bytes = static_cast<uint32_t>(kRingFileBytes);
        window_link_ = window_table().attach(static_cast<uint32_t>(pid_), [w = weak_from_this()](std::vector<std::byte> m) {
            auto s = w.lock();
            if (!s || s->ending()) return false;
            s->post(std::move(m));
            return true;
        });
        server_->publish(shared_from_this());
        server_->automation().add_program(token_, static_cast<uint32_t>(pid_), [weak = weak_from_this()](uint64_t id, std::span<const uint8_t> q) {
            auto s = weak.lock();
            if (!s || s->ending()) return false;
            const AutomationRecord r{STATUS_SUCCESS, static_cast<uint32_t>(q.size())};
            s->post(encode(uint16_t(Type::automation_serve), id, {bytes_of(r), as_bytes(q.data(), q.size())}));
            return true;
        });
        const bool sent = process_channel_.send(reply_of(Type::hello), hello.header.id, {bytes_of(r)}, pm.fd(), ring_fd_);
        if (!sent) server_->automation().remove_program(token_);
        return sent;
    }

    // The process connection's loop; returns when the session has been run down.
    void run();
    // A thread connection's worker (the channel was added with add_worker).
    void serve_thread(Channel& channel);
    bool add_worker(Channel* channel) {
        std::lock_guard g(lock_);
        if (ending_ || workers_.size() >= Server::kMaxThreadsPerSession) return false;
        workers_.insert(channel);
        return true;
    }

    void end() {
        if (ending_.exchange(true)) return;
        if (window_link_) window_table().detach(window_link_);
        process_channel_.shutdown();
        {
            std::lock_guard g(lock_);
            for (Channel* c : workers_) c->shutdown();
        }
        answers_cv_.notify_all();
        wake();
    }

    // Events for the client (any thread, up to DISPATCH_LEVEL).
    void post(std::vector<std::byte> message) {
        bool writer = false;  // the connection's loop has queued bytes to send
        {
            std::lock_guard g(out_lock_);
            if (ending_) return;
            if (ring_.valid()) {
                if (on_socket_ && ring_.fits(message.size())) {
                    // Back to the ring once the socket's part is out.
                    on_socket_ = false;
                    writer = send_on_socket(encode(uint16_t(Type::to_ring), 0, {}));
                }
                if (!on_socket_) {
                    if (ring_.put(message)) {
                        ring();
                        if (writer) wake();
                        return;
                    }
                    if (!ring_.put_marker(uint16_t(Type::to_socket))) {
                        out_bytes_ = kOutboxLimit + 1;  // the client broke its count: ends
                        wake();
                        return;
                    }
                    on_socket_ = true;
                    ring();
                }
            }
            writer = send_on_socket(std::move(message)) || writer;
        }
        if (writer) wake();
    }

    // out_lock_ held: sends the message or queues what did not go; true when
    // the writer must be woken.
    bool send_on_socket(std::vector<std::byte> message) {
        if (outbox_.empty()) {
            ssize_t n = ::send(process_channel_.fd(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) ring();  // the client reads what came, so that the rest finds room
            if (n == ssize_t(message.size())) return false;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) out_bytes_ = kOutboxLimit + 1;  // broken: ends
            out_offset_ = n > 0 ? size_t(n) : 0;
        }
        out_bytes_ += message.size();
        outbox_.push_back(std::move(message));
        return true;
    }

    // ---- kernel::RemoteClient
    NTSTATUS read_memory(ULONG_PTR address, void* into, SIZE_T bytes) override {
        if (bytes > kMaxIoLength) return STATUS_INSUFFICIENT_RESOURCES;
        MemReadRequest q{address, static_cast<uint32_t>(bytes), 0};
        Message a;
        NTSTATUS st = callback(Type::mem_read, {bytes_of(q)}, &a);
        if (!NT_SUCCESS(st)) return st;
        MemReadReply r{};
        if (!a.record(r)) return STATUS_UNSUCCESSFUL;
        auto tail = a.tail(sizeof r);
        if (!NT_SUCCESS(r.status)) return r.status;
        if (tail.size() != bytes) return STATUS_UNSUCCESSFUL;
        std::memcpy(into, tail.data(), bytes);
        return STATUS_SUCCESS;
    }
    NTSTATUS write_memory(ULONG_PTR address, const void* from, SIZE_T bytes) override {
        if (bytes > kMaxIoLength) return STATUS_INSUFFICIENT_RESOURCES;
        MemWriteRequest q{address, static_cast<uint32_t>(bytes), 0};
        return status_callback(Type::mem_write, {bytes_of(q), as_bytes(from, bytes)});
    }
    void write_back(ULONG_PTR address, std::vector<uint8_t> bytes) override {
        if (bytes.size() > kMaxIoLength) return;
        if (t_serving && t_serving->session == this) {
            t_serving->write_backs.emplace_back(address, std::move(bytes));
            return;
        }
        // Outside the client's request (a lock that outlived it): sent
        // without waiting; the answer is dropped when it comes.
        MemWriteRequest q{address, static_cast<uint32_t>(bytes.size()), 0};
        post(encode(uint16_t(Type::mem_write), next_callback_.fetch_add(1), {bytes_of(q), as_bytes(bytes.data(), bytes.size())}));
    }
    NTSTATUS map(uint64_t file_offset, SIZE_T bytes, bool writable, ULONG_PTR address) override {
        MapViewRequest q{file_offset, bytes, address, writable ? 1u : 0u, 0};
        return status_callback(Type::map_view, {bytes_of(q)});
    }
    void unmap(ULONG_PTR address, SIZE_T bytes, bool revoked) override {
        UnmapViewRequest q{address, bytes, revoked ? 1u : 0u, 0};
        status_callback(Type::unmap_view, {bytes_of(q)});
    }
    NTSTATUS reference_event(uint64_t handle, ACCESS_MASK desired, std::unique_ptr<kernel::UserEvent>* out) override;

    // DuplicateHandle of one of this client's files into the client
    // process target_pid: *handle is the new handle's value there.
    NTSTATUS duplicate(const DuplicateRequest& q, const std::u16string& path, uint64_t* handle);
    // This client takes a handle another session duplicated: it is this
    // session's file until the client closes it (or ends).
    NTSTATUS adopt_file(std::unique_ptr<kernel::io::UserFile> dup, ACCESS_MASK granted, const std::u16string& path,
                        uint64_t* handle);

    // The thread connection's requests (Server::dispatch picks them).
    using Served = Server::Served;
    Served create(Channel& ch, const Message& m);
    Served close(Channel& ch, const Message& m);
    Served cancel(Channel& ch, const Message& m);
    Served duplicate_file(Channel& ch, const Message& m);
    Served notify_handle(Channel& ch, const Message& m);
    Served notify_interface(Channel& ch, const Message& m);
    Served notify_remove(Channel& ch, const Message& m);
    Served do_io(Channel& ch, const Message& m);
    Served hand_off(const wire::Io& io);
    Served window_request(Channel& ch, const Message& m) {
        auto session = [this] {
            DWORD s = 0;
            return ProcessIdToSessionId(static_cast<DWORD>(pid_), &s) ? uint32_t{s} : 0u;
        };
        switch (serve_window_request(window_table(), window_link_, session, ch, m)) {
        case WindowServed::ok:
            return Served::ok;
        case WindowServed::broken:
            return Served::broken;
        default:
            return Served::unsent;
        }
    }

private:
    static Served sent(bool ok);
    static Served status_reply(Channel& ch, const Message& m, NTSTATUS st);
    void rundown();
    void wake() {
        if (wake_fd_ >= 0) {
            uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
        }
    }
    bool flush();  // non-blocking; false when the client is gone or will not read
    // The client's doorbell: written after each message put in the ring and
    // each send that put bytes on the socket (out_lock_ held, so in the
    // messages' order). The client waits on it, not on the socket, whose
    // wake-up of a reader would keep it on this thread's processor until
    // this thread sleeps.
    void ring() {
        if (doorbell_fd_ >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(doorbell_fd_, &one, sizeof one);
        }
    }
    // The message ring, shared with the client only: sealed at its size, so
    // that the client cannot take the memory from under the host.
    bool make_ring() {
        const int fd = memfd_create("simhost-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd < 0) return false;
        void* p = MAP_FAILED;
        if (ftruncate(fd, kRingFileBytes) == 0 &&
            fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0)
            // Its pages in place before the first message: a first touch
            // would fault in the middle of a DPC.
            p = mmap(nullptr, kRingFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
        if (p == MAP_FAILED) {
            ::close(fd);
            return false;
        }
        ring_fd_ = fd;
        ring_memory_ = p;
        ring_ = RingWriter(p);
        return true;
    }
    static bool is_eventfd(int fd) {
        char link[64] = {};
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
        if (n <= 0 || std::string_view(link, size_t(n)) != "anon_inode:[eventfd]") return false;
        const int flags = ::fcntl(fd, F_GETFL);
        return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;  // a full counter never blocks the host
    }


    NTSTATUS callback(Type type, std::initializer_list<std::span<const std::byte>> parts, Message* answer);
    NTSTATUS status_callback(Type type, std::initializer_list<std::span<const std::byte>> parts) {
        Message a;
        NTSTATUS st = callback(type, parts, &a);
        StatusReply r{};
        if (!NT_SUCCESS(st)) return st;
        return a.record(r) ? r.status : STATUS_UNSUCCESSFUL;
    }

    Server* const server_;
    const int pid_;
    const uint64_t token_;
    Channel process_channel_;
    std::shared_ptr<kernel::RemoteProcess> process_;
    std::unique_ptr<KernelChannel> kernel_;
    std::atomic<bool> ending_{false};
    int wake_fd_ = -1;
    int doorbell_fd_ = -1;
    int ring_fd_ = -1;
    void* ring_memory_ = nullptr;
    RingWriter ring_;        // out_lock_
    bool on_socket_ = false;  // out_lock_: the client reads the socket (after a to_socket record)

    std::mutex lock_;
    std::condition_variable workers_cv_;
    std::set<Channel*> workers_;
    std::unordered_map<uint64_t, kernel::io::WatchToken> watches_;

    // DPCs and interrupts post under it: priority-inheriting, so that a
    // normal thread that holds it is not kept from releasing it.
    machine::PiMutex out_lock_;
    std::deque<std::vector<std::byte>> outbox_;
    size_t out_offset_ = 0;  // of outbox_.front() already sent
    size_t out_bytes_ = 0;

    std::mutex answers_lock_;
    std::condition_variable answers_cv_;
    std::unordered_map<uint64_t, std::optional<Message>> answers_;
    std::atomic<uint64_t> next_callback_{1};
    uint64_t window_link_ = 0;  // in the machine's window table
};

NTSTATUS ClientRef::read_memory(ULONG_PTR address, void* into, SIZE_T bytes) {
    auto s = session_.lock();
    return s ? s->read_memory(address, into, bytes) : STATUS_DEVICE_NOT_CONNECTED;
}
NTSTATUS ClientRef::write_memory(ULONG_PTR address, const void* from, SIZE_T bytes) {
    auto s = session_.lock();
    return s ? s->write_memory(address, from, bytes) : STATUS_DEVICE_NOT_CONNECTED;
}
NTSTATUS ClientRef::map(uint64_t file_offset, SIZE_T bytes, bool writable, ULONG_PTR address) {
    auto s = session_.lock();
    return s ? s->map(file_offset, bytes, writable, address) : STATUS_DEVICE_NOT_CONNECTED;
}
void ClientRef::write_back(ULONG_PTR address, std::vector<uint8_t> bytes) {
    if (auto s = session_.lock()) s->write_back(address, std::move(bytes));
}
void ClientRef::unmap(ULONG_PTR address, SIZE_T bytes, bool revoked) {
    if (auto s = session_.lock()) s->unmap(address, bytes, revoked);
}
NTSTATUS ClientRef::reference_event(uint64_t handle, ACCESS_MASK desired, std::unique_ptr<kernel::UserEvent>* out) {
    auto s = session_.lock();
    return s ? s->reference_event(handle, desired, out) : STATUS_DEVICE_NOT_CONNECTED;
}

namespace {

// A client's event the kernel referenced: a set is posted to the client,
// which sets its own event; the end of the reference lets the client drop it.
class RemoteEvent final : public kernel::UserEvent {
public:
    RemoteEvent(std::weak_ptr<Session> s, uint64_t reference) : session_(std::move(s)), reference_(reference) {}
    ~RemoteEvent() override { notice(Type::event_release); }
    void set() override { notice(Type::event_set); }

private:
    void notice(Type type) {
        if (auto s = session_.lock()) {
            EventNotice n{reference_};
            s->post(encode(uint16_t(type), 0, {bytes_of(n)}));
        }
    }
    std::weak_ptr<Session> session_;
    const uint64_t reference_;
};

}  // namespace

NTSTATUS Session::reference_event(uint64_t handle, ACCESS_MASK desired, std::unique_ptr<kernel::UserEvent>* out) {
    EventReferenceRequest q{handle, desired, 0};
    Message a;
    NTSTATUS st = callback(Type::event_reference, {bytes_of(q)}, &a);
    if (!NT_SUCCESS(st)) return st;
    EventReferenceReply r{};
    if (!a.record(r)) return STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(r.status)) return r.status;
    *out = std::make_unique<RemoteEvent>(weak_from_this(), r.reference);
    return STATUS_SUCCESS;
}

namespace {

class HostCompletion final : public IoEnd {
public:
    HostCompletion(std::weak_ptr<Session> s, uint64_t tag) : session_(std::move(s)), tag_(tag) {}
    void ended(NTSTATUS status, ULONG_PTR information, std::span<const std::byte> output) override {
        kernel::flush_client_locks();  // what the driver wrote before completing arrives first
        if (auto s = session_.lock()) {
            CompletionEvent e{tag_, status, 0, information, static_cast<uint32_t>(output.size()), 0};
            s->post(encode(uint16_t(Type::completion), 0, {bytes_of(e), output}));
        }
    }

private:
    std::weak_ptr<Session> session_;
    uint64_t tag_;
};

class EventForwarder final : public kernel::io::DeviceEventSink, public kernel::io::InterfaceSink {
public:
    EventForwarder(std::weak_ptr<Session> s, uint64_t reg) : session_(std::move(s)), reg_(reg) {}
    void custom_event(const GUID& event, LONG name_offset, std::span<const UCHAR> data) override {
        if (auto s = session_.lock()) {
            DeviceEvent e{reg_, event, name_offset, static_cast<uint32_t>(data.size())};
            s->post(encode(uint16_t(Type::device_event), 0, {bytes_of(e), as_bytes(data.data(), data.size())}));
        }
    }
    void interface_changed(const GUID& cls, const std::u16string& path, bool arrival) override {
        if (auto s = session_.lock()) {
            InterfaceEvent e{reg_, cls, arrival ? 1u : 0u, static_cast<uint32_t>(path.size())};
            s->post(encode(uint16_t(Type::interface_event), 0, {bytes_of(e), as_bytes(path.data(), path.size() * 2)}));
        }
    }

private:
    std::weak_ptr<Session> session_;
    uint64_t reg_;
};

}  // namespace

// ---------------------------------------------------------------- handles of another process

NTSTATUS Session::duplicate(const DuplicateRequest& q, const std::u16string& path, uint64_t* handle) {
    if (q.options & ~kDuplicateSameAccess) return STATUS_INVALID_PARAMETER;
    std::unique_ptr<kernel::io::UserFile> dup;
    ACCESS_MASK granted = 0;
    NTSTATUS st = kernel_->duplicate(q.file, q.desired_access, (q.options & kDuplicateSameAccess) != 0, &dup, &granted);
    if (!NT_SUCCESS(st)) return st;
    auto target = server_->session_of(static_cast<int>(q.target_pid));
    if (!target) {
        kernel_->in_process([&] { dup->close(); });
        return STATUS_PROCESS_IS_TERMINATING;
    }
    return target->adopt_file(std::move(dup), granted, path, handle);
}

NTSTATUS Session::adopt_file(std::unique_ptr<kernel::io::UserFile> dup, ACCESS_MASK granted, const std::u16string& path,
                             uint64_t* handle) {
    const bool overlapped = !dup->synchronous();
    uint64_t file = 0;
    NTSTATUS st = kernel_->adopt(std::move(dup), granted, &file);
    if (!NT_SUCCESS(st)) return st;
    // The file is this session's from here: the client's end closes it too.
    AdoptFileRequest q{file, granted, overlapped ? kOverlapped : 0u, static_cast<uint32_t>(path.size()), 0};
    Message a;
    AdoptFileReply r{};
    st = callback(Type::adopt_file, {bytes_of(q), as_bytes(path.data(), path.size() * 2)}, &a);
    if (NT_SUCCESS(st)) st = a.record(r) ? r.status : STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(st)) {
        kernel_->close(file);  // not taken
        return st == STATUS_DEVICE_NOT_CONNECTED ? STATUS_PROCESS_IS_TERMINATING : st;
    }
    *handle = r.handle;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- callbacks

NTSTATUS Session::callback(Type type, std::initializer_list<std::span<const std::byte>> parts, Message* answer) {
    if (ending_) return STATUS_DEVICE_NOT_CONNECTED;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_UNSUCCESSFUL;  // a client cannot be waited for here
    const uint16_t want = reply_of(type);
    if (t_serving && t_serving->session == this) {
        // The client thread waits for its reply: it answers on its connection.
        Channel& ch = *t_serving->channel;
        const uint64_t id = next_callback_.fetch_add(1);
        if (!ch.send(type, id, parts)) return STATUS_DEVICE_NOT_CONNECTED;
        if (ch.receive(*answer, server_->callback_timeout_ms()) != Channel::Result::ok || answer->type() != want ||
            answer->header.id != id) {
            ch.shutdown();  // no answer, or another record: that thread's connection ends
            return STATUS_DEVICE_NOT_CONNECTED;
        }
        return STATUS_SUCCESS;
    }
    uint64_t id;
    {
        std::lock_guard g(answers_lock_);
        id = next_callback_.fetch_add(1);
        answers_.emplace(id, std::nullopt);
    }
    post(encode(uint16_t(type), id, parts));
    std::unique_lock lk(answers_lock_);
    auto answered = [&] { return ending_ || answers_[id].has_value(); };
    const int timeout = server_->callback_timeout_ms();
    bool got = timeout < 0 ? (answers_cv_.wait(lk, answered), true)
                           : answers_cv_.wait_for(lk, std::chrono::milliseconds(timeout), answered);
    auto it = answers_.find(id);
    const bool ok = got && it->second.has_value();
    if (ok) *answer = std::move(*it->second);
    answers_.erase(it);
    lk.unlock();
    if (!ok) {
        end();
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    return answer->type() == want ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED;
}

// ---------------------------------------------------------------- the process connection

bool Session::flush() {
    std::lock_guard g(out_lock_);
    if (out_bytes_ > kOutboxLimit) return false;
    bool sent = false;  // bytes went out: the client reads them and makes room for the rest
    while (!outbox_.empty()) {
        auto& front = outbox_.front();
        ssize_t n = ::send(process_channel_.fd(), front.data() + out_offset_, front.size() - out_offset_,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (sent) ring();
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        sent = sent || n > 0;
        out_offset_ += size_t(n);
        if (out_offset_ == front.size()) {
            out_bytes_ -= front.size();
            outbox_.pop_front();
            out_offset_ = 0;
        }
    }
    if (sent) ring();
    return true;
}

void Session::run() {
    for (;;) {
        bool pending_out;
        {
            std::lock_guard g(out_lock_);
            pending_out = !outbox_.empty();
        }
        pollfd fds[2] = {{process_channel_.fd(), short(POLLIN | (pending_out ? POLLOUT : 0)), 0},
                         {wake_fd_, POLLIN, 0}};
        if (ending_) break;
        int r = ::poll(fds, 2, -1);
        if (r < 0 && errno != EINTR) break;
        if (fds[1].revents) {
            uint64_t v;
            [[maybe_unused]] ssize_t n = ::read(wake_fd_, &v, sizeof v);
        }
        if (!flush()) break;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            Message m;
            Channel::Result res;
            bool broken = false;
            while ((res = process_channel_.receive(m, 0)) == Channel::Result::ok) {
                // Only answers to callbacks, window calls and automation requests come this way.
                if (m.type() == reply_of(Type::window_call)) {
                    WindowResultReply a{};
                    if (m.body.size() != sizeof a || !m.record(a)) {
                        broken = true;
                        break;
                    }
                    window_table().answered(window_link_, m.header.id, a.status, a.result);
                    continue;
                }
                if (m.type() == reply_of(Type::automation_serve)) {
                    AutomationRecord r{};
                    const auto tail = m.tail(sizeof r);
                    const NTSTATUS st = !m.record(r) || tail.size() != r.bytes ? STATUS_INVALID_PARAMETER : r.status;
                    server_->automation().answered(token_, m.header.id, st,
                                                   {reinterpret_cast<const uint8_t*>(tail.data()), tail.size()});
                    continue;
                }
                if (!(m.type() & kReplyBit) || !is_callback(static_cast<Type>(m.type() & ~kReplyBit))) {
                    broken = true;
                    break;
                }
                std::lock_guard g(answers_lock_);
                auto it = answers_.find(m.header.id);
                if (it != answers_.end()) it->second = std::move(m);
                answers_cv_.notify_all();
            }
            if (broken || res != Channel::Result::timeout) break;
        }
    }
    end();
    server_->automation().remove_program(token_);
    rundown();
}

void Session::rundown() {
    // As Windows ends a process: its requests are cancelled, then its
    // handles closed, then its address space goes.
    kernel_->cancel_all(kRundownWaitNs);
    {
        std::unique_lock lk(lock_);
        workers_cv_.wait_for(lk, 10s, [&] { return workers_.empty(); });
    }
    {
        std::lock_guard g(lock_);
        watches_.clear();
    }
    kernel_->close_all();
    process_->terminate();
    server_->session_ended(this);
}

// ---------------------------------------------------------------- thread connections

void Session::serve_thread(Channel& channel) {
    Server::Connection c{&channel, {}, -1, this};
    Message m;
    while (!ending_ && channel.receive(m) == Channel::Result::ok) {
        Serving s{this, &channel, {}};
        t_serving = &s;
        Served r = server_->dispatch(c, m);
        // Write-backs that no reply took (an unlock outside a device request).
        for (auto& [address, bytes] : std::exchange(s.write_backs, {})) write_memory(address, bytes.data(), bytes.size());
        t_serving = nullptr;
        if (r == Served::broken) {
            // A malformed request fails alone. Every reply record starts
            // with its status; this one is as long as the longest.
            IoReply f{STATUS_INVALID_PARAMETER, 0, 0, 0, 0};
            r = channel.send(static_cast<uint16_t>(m.type() | kReplyBit), m.header.id, {bytes_of(f)}) ? Served::ok
                                                                                                       : Served::unsent;
        }
        if (r != Served::ok) break;
    }
    // The client thread is gone: so are its requests.
    kernel_->in_process([&] { kernel::io::cancel_thread_io(PsGetCurrentThread(), kRundownWaitNs); });
    std::lock_guard g(lock_);
    workers_.erase(&channel);
    workers_cv_.notify_all();
}

Session::Served Session::sent(bool ok) { return ok ? Served::ok : Served::unsent; }

Session::Served Session::status_reply(Channel& ch, const Message& m, NTSTATUS st) {
    StatusReply r{st, 0};
    return sent(ch.send(static_cast<uint16_t>(m.type() | kReplyBit), m.header.id, {bytes_of(r)}));
}

Session::Served Session::create(Channel& ch, const Message& m) {
    auto q = wire::decode_create(m);
    if (!q) return Served::broken;
    CreateReply r{};
    r.status = kernel_->create(q->path, q->record.desired_access, q->record.share_mode, q->overlapped, &r.file);
    return sent(ch.send(reply_of(Type::create), m.header.id, {bytes_of(r)}));
}

Session::Served Session::close(Channel& ch, const Message& m) {
    auto q = wire::decode_record<CloseRequest>(m);
    if (!q) return Served::broken;
    return status_reply(ch, m, kernel_->close(q->file));
}

Session::Served Session::cancel(Channel& ch, const Message& m) {
    auto q = wire::decode_record<CancelRequest>(m);
    if (!q) return Served::broken;
    return status_reply(ch, m, kernel_->cancel(q->file, q->all_threads != 0, q->request));
}

Session::Served Session::duplicate_file(Channel& ch, const Message& m) {
    auto q = wire::decode_duplicate(m);
    if (!q) return Served::broken;
    DuplicateReply r{};
    r.status = duplicate(q->record, q->path, &r.handle);
    return sent(ch.send(reply_of(Type::duplicate), m.header.id, {bytes_of(r)}));
}

Session::Served Session::notify_handle(Channel& ch, const Message& m) {
    auto d = wire::decode_record<NotifyHandleRequest>(m);
    if (!d) return Served::broken;
    const NotifyHandleRequest& q = *d;
    kernel::io::WatchToken token;
    NTSTATUS st =
        kernel_->watch_device(q.file, std::make_shared<EventForwarder>(weak_from_this(), q.registration), &token);
    if (NT_SUCCESS(st)) {
        std::lock_guard g(lock_);
        watches_[q.registration] = std::move(token);
    }
    return status_reply(ch, m, st);
}

Session::Served Session::notify_interface(Channel& ch, const Message& m) {
    auto d = wire::decode_record<NotifyInterfaceRequest>(m);
    if (!d) return Served::broken;
    const NotifyInterfaceRequest& q = *d;
    auto token =
        kernel_->watch_interfaces(q.interface_class, std::make_shared<EventForwarder>(weak_from_this(), q.registration));
    {
        std::lock_guard g(lock_);
        watches_[q.registration] = std::move(token);
    }
    return status_reply(ch, m, STATUS_SUCCESS);
}

Session::Served Session::notify_remove(Channel& ch, const Message& m) {
    auto q = wire::decode_record<NotifyRemoveRequest>(m);
    if (!q) return Served::broken;
    kernel::io::WatchToken gone;
    {
        std::lock_guard g(lock_);
        auto it = watches_.find(q->registration);
        if (it != watches_.end()) {
            gone = std::move(it->second);
            watches_.erase(it);
        }
    }
    return status_reply(ch, m, gone ? STATUS_SUCCESS : STATUS_NOT_FOUND);
}

Session::Served Session::do_io(Channel& ch, const Message& m) {
    const Type type = static_cast<Type>(m.type());
    auto io = wire::decode_io(m);
    if (!io) return Served::broken;
    auto reply = [&](NTSTATUS st, ULONG_PTR information, std::span<const std::byte> output) {
        // The lock write-backs of the request reach the client before its reply.
        if (t_serving)
            for (auto& [address, bytes] : std::exchange(t_serving->write_backs, {}))
                write_memory(address, bytes.data(), bytes.size());
        IoReply rep{st, 0, information, static_cast<uint32_t>(output.size()), 0};
        return ch.send(reply_of(type), m.header.id, {bytes_of(rep), output}) ? Served::ok : Served::unsent;
    };
    const DeviceRequest& r = io->request;
    const bool overlapped = kernel_->overlapped(io->file);
    if (overlapped && (io->flags & kHandOff)) return hand_off(*io);
    if (r.in.length > kMaxIoLength || r.out.length > kMaxIoLength) return reply(STATUS_INSUFFICIENT_RESOURCES, 0, {});
    IoResult result;
    NTSTATUS st = kernel_->io(io->file, r, overlapped ? std::make_shared<HostCompletion>(weak_from_this(), r.tag) : nullptr,
                              &result);
    if (st == STATUS_PENDING && overlapped) return reply(STATUS_PENDING, 0, {});
    return reply(st, result.information, result.output);
}

// An overlapped request whose client went on without its reply: it ends
// with a completion event, at once or later. The client's thread reads
// nothing meanwhile, so the callbacks of its dispatch go on the process
// connection.
Session::Served Session::hand_off(const wire::Io& io) {
    const DeviceRequest& r = io.request;
    auto end = std::make_shared<HostCompletion>(weak_from_this(), r.tag);
    if (r.in.length > kMaxIoLength || r.out.length > kMaxIoLength) {
        end->ended(STATUS_INSUFFICIENT_RESOURCES, 0, {});
        return Served::ok;
    }
    IoResult result;
    Serving* serving = std::exchange(t_serving, nullptr);
    const NTSTATUS st = kernel_->io(io.file, r, end, &result);
    t_serving = serving;
    if (st != STATUS_PENDING) end->ended(st, result.information, result.output);
    return Served::ok;
}

// ---------------------------------------------------------------- server

Server::Server(std::filesystem::path root) : root_(std::move(root)) {}

Server::~Server() { stop(); }

bool Server::start(std::string* error) {
    // A request's buffers of 256 KiB and more (up to a message's 16 MiB) are
    // mappings of their own, back to the system when freed: left to adapt,
    // the allocator's threshold would rise past them after the first one
    // and a burst of large requests would stay in the arenas of the threads
    // that served it.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    const auto& t = machine::description().host;
    if (!traced()) {
        callback_timeout_ms_ = t.callback_timeout_ms ? static_cast<int>(t.callback_timeout_ms) : -1;
        send_timeout_ms_ = t.send_timeout_ms ? static_cast<int>(t.send_timeout_ms) : -1;
    }
    automation_ = std::make_unique<AutomationRelay>(callback_timeout_ms_);
    listen_fd_ = listen_at(root_, error);
    if (listen_fd_ < 0) return false;
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

void Server::accept_loop() {
    while (!stopping_) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (stopping_) break;
            std::this_thread::sleep_for(10ms);  // out of descriptors: let others finish
            continue;
        }
        ucred c{};
        {
            std::lock_guard g(lock_);
            if (!peer(fd, &c) || c.uid != geteuid() || stopping_ ||
                connections_ >= kMaxSessions * (kMaxThreadsPerSession + 1)) {
                ::close(fd);
                continue;
            }
            ++connections_;
        }
        // A client that stops reading cannot hold a worker in a send.
        if (send_timeout_ms_ > 0) {
            timeval tv{send_timeout_ms_ / 1000, (send_timeout_ms_ % 1000) * 1000};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        }
        std::thread([this, fd] {
            serve(fd);
            std::lock_guard g(lock_);
            --connections_;
            idle_cv_.notify_all();
        }).detach();
    }
}

bool Server::room_for_session() {
    auto live = [&] {
        size_t n = starting_;
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (it->second.expired()) {
                it = sessions_.erase(it);
            } else {
                ++n;
                ++it;
            }
        }
        return n;
    };
    if (live() < kMaxSessions) return true;
    // A dead client's session first (its process is gone), then an idle one
    // (it holds nothing: the client makes a new one at its next call).
    for (int pass = 0; pass < 2; ++pass) {
        for (auto& [token, w] : sessions_) {
            auto s = w.lock();
            if (!s || s->ending()) continue;
            const bool gone = ::kill(s->pid(), 0) != 0 && errno == ESRCH;
            if (pass == 0 ? gone : s->idle()) {
                s->end();
                sessions_.erase(token);
                return true;
            }
        }
    }
    return false;
}

void Server::publish(const std::shared_ptr<Session>& s) {
    std::lock_guard g(lock_);
    sessions_[s->token()] = s;
}

void Server::serve(int fd) {
    Channel ch(fd);
    ch.set_budget(&budget_);
    ucred c{};
    peer(fd, &c);
    Message m;
    // A hello may carry one descriptor (the client's doorbell); nothing else does.
    const Channel::Result first = ch.receive(m, kFirstRecordMs, kMaxFirstMessage);
    ch.set_accept_fds(false);
    int passed = first == Channel::Result::ok && m.type() == uint16_t(Type::hello) ? ch.take_fd() : -1;
    for (int extra; (extra = ch.take_fd()) >= 0;) ::close(extra);
    if (first != Channel::Result::ok) {
        if (passed >= 0) ::close(passed);
        return;
    }
    Connection conn{&ch, c, passed, nullptr};
    dispatch(conn, m);
    if (conn.doorbell >= 0) ::close(conn.doorbell);
}

Server::Served Server::refuse(Connection& c, const Message& m, NTSTATUS status) {
    // Every hello's reply starts with its status; this one is as long as
    // the longest and names the host's version.
    HelloReply r{};
    r.status = status;
    r.version = kVersion;
    c.channel->send(static_cast<uint16_t>(m.type() | kReplyBit), m.header.id, {bytes_of(r)});
    return Served::ended;
}

Server::Served Server::dispatch(Connection& c, const Message& m) {
    const Type type = static_cast<Type>(m.type());
    // A hello opens a connection in the role it names; the connection is
    // served here to its end.
    auto opens = [&](auto&& serve) {
        if (c.session) return Served::broken;  // a thread connection is open already
        Hello h{};
        if (!m.record(h) || h.role != role_of(type)) return refuse(c, m, STATUS_INVALID_PARAMETER);
        if (h.version != kVersion) return refuse(c, m, STATUS_REVISION_MISMATCH);
        serve();
        return Served::ended;
    };
    // A request of an attached thread; before the attach it opens nothing.
    auto on_thread = [&](Served (Session::*serve)(Channel&, const Message&)) {
        return c.session ? (c.session->*serve)(*c.channel, m) : refuse(c, m, STATUS_INVALID_PARAMETER);
    };
    switch (type) {
    case Type::hello:
        return opens([&] { open_process(c, m); });
    case Type::attach:
        return opens([&] { open_thread(c, m); });
    case Type::install_driver:
    case Type::uninstall_driver:
    case Type::remove_device:
    case Type::scan_devices:
        return opens([&] { serve_store_request(*c.channel, m, root_); });
    case Type::plug_card:
    case Type::eject_card:
    case Type::pull_card:
    case Type::clock_card:
    case Type::card_counts:
        return opens([&] { serve_plug_request(*c.channel, m, root_); });
    case Type::automation_hello:
        return opens([&] { automation_->serve_client(*c.channel, m); });
    case Type::user_hello:
        return opens([&] { users_.serve(*c.channel, m, c.peer.pid); });
    case Type::create:
        return on_thread(&Session::create);
    case Type::close:
        return on_thread(&Session::close);
    case Type::ioctl:
    case Type::read:
    case Type::write:
        return on_thread(&Session::do_io);
    case Type::cancel:
        return on_thread(&Session::cancel);
    case Type::duplicate:
        return on_thread(&Session::duplicate_file);
    case Type::notify_handle:
        return on_thread(&Session::notify_handle);
    case Type::notify_interface:
        return on_thread(&Session::notify_interface);
    case Type::notify_remove:
        return on_thread(&Session::notify_remove);
    case Type::window_create:
    case Type::window_update:
    case Type::window_destroy:
    case Type::window_find:
    case Type::window_query:
    case Type::window_post:
    case Type::window_send:
    case Type::window_list:
        return on_thread(&Session::window_request);
    // The host sends these (callbacks are answered on the connection that
    // carried them); the service channel is not on this socket.
    case Type::mem_read:
    case Type::mem_write:
    case Type::map_view:
    case Type::unmap_view:
    case Type::event_reference:
    case Type::adopt_file:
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
    case Type::service_hello:
    case Type::service_control:
    case Type::service_status:
    case Type::automation_request:  // after its connection's hello, served there
    case Type::automation_serve:
    // after a user connection's hello, its requests are the user service's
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
        break;
    }
    return c.session ? Served::broken : refuse(c, m, STATUS_INVALID_PARAMETER);
}

void Server::open_process(Connection& c, const Message& hello) {
    std::shared_ptr<Session> s;
    {
        std::lock_guard g(lock_);
        if (!stopping_ && room_for_session()) {
            s = std::make_shared<Session>(this, c.peer.pid);
            ++starting_;
        }
    }
    if (!s) {
        refuse(c, hello, STATUS_CONNECTION_IN_USE);
        return;
    }
    const bool started = s->start(std::move(*c.channel), hello, std::exchange(c.doorbell, -1));
    {
        std::lock_guard g(lock_);
        --starting_;
    }
    if (started) s->run();
}

void Server::open_thread(Connection& c, const Message& attach) {
    AttachReply r{};
    std::shared_ptr<Session> s;
    auto q = wire::decode_record<AttachRequest>(attach);
    if (q) {
        std::lock_guard g(lock_);
        auto it = sessions_.find(q->session);
        if (it != sessions_.end()) s = it->second.lock();
    }
    // Only the session's own process attaches to it.
    if (s && s->pid() != c.peer.pid) s.reset();
    if (!q)
        r.status = STATUS_INVALID_PARAMETER;
    else if (!s || !s->add_worker(c.channel))
        r.status = s ? STATUS_INSUFFICIENT_RESOURCES : STATUS_NOT_FOUND;
    else
        r.thread_id = reinterpret_cast<uint64_t>(PsGetCurrentThreadId());
    c.channel->send(reply_of(Type::attach), attach.header.id, {bytes_of(r)});
    if (r.status) return;
    // The client's thread follows the priority the kernel gives this one,
    // when it is a thread of the peer process.
    if (q->tid && ::access(("/proc/" + std::to_string(c.peer.pid) + "/task/" + std::to_string(q->tid)).c_str(), F_OK) == 0)
        kernel::serve_client_thread(static_cast<int>(q->tid));
    s->serve_thread(*c.channel);
}

void Server::session_ended(const Session* s) {
    std::lock_guard g(lock_);
    auto it = sessions_.find(s->token());
    if (it != sessions_.end()) {
        auto live = it->second.lock();
        if (!live || live.get() == s) sessions_.erase(it);
    }
    idle_cv_.notify_all();
}

std::shared_ptr<Session> Server::session_of(int pid) {
    std::lock_guard g(lock_);
    for (auto& [token, w] : sessions_)
        if (auto s = w.lock(); s && !s->ending() && s->pid() == pid) return s;
    return nullptr;
}

size_t Server::sessions() const {
    std::lock_guard g(lock_);
    size_t n = 0;
    for (auto& [token, w] : sessions_) n += !w.expired();
    return n;
}

void Server::stop() {
    if (stopping_.exchange(true)) return;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    std::vector<std::shared_ptr<Session>> live;
    {
        std::lock_guard g(lock_);
        for (auto& [token, w] : sessions_)
            if (auto s = w.lock()) live.push_back(std::move(s));
    }
    for (auto& s : live) s->end();
    live.clear();
    if (automation_) automation_->stop();
    users_.stop();
    std::unique_lock lk(lock_);
    if (!idle_cv_.wait_for(lk, 30s, [&] { return connections_ == 0; }))
        std::fprintf(stderr, "simhost: %zu connections did not end\n", connections_);
    std::error_code ec;
    std::filesystem::remove(socket_path(root_), ec);
}

}  // namespace sim
