#include "server.h"

#include "machine/storeproto.h"
#include "simhost/store_sync.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "kernel/io_user.h"
#include "kernel/mm.h"
#include "kernel/process_client.h"
#include "kernel/thread.h"
#include "machine/hostchannel.h"
#include "machine/physmem.h"

namespace sim {

using namespace hostproto;
using namespace std::chrono_literals;

namespace {

constexpr int kFirstRecordMs = 5000;
constexpr auto kAnswerTimeout = 5s;       // a client's answer to a callback
constexpr int64_t kRundownWaitNs = 5'000'000'000;
constexpr size_t kOutboxLimit = 16u << 20;  // bytes a client may leave unread
constexpr ULONG kMaxIoLength = kMaxMessage - 256;

std::span<const std::byte> as_bytes(const void* p, size_t n) { return {static_cast<const std::byte*>(p), n}; }

bool peer(int fd, ucred* c) {
    socklen_t len = sizeof *c;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, c, &len) == 0;
}

// What of a request's output goes back to the client.
enum class Ship { nothing, information, whole };

// The client's buffers of one request, as the driver sees them.
struct Shadows {
    std::vector<uint8_t> in, out;
    std::vector<std::shared_ptr<void>> windows;
    Ship ship = Ship::nothing;
    bool buffered = false;  // output copied by the I/O manager (none on an error)

    size_t shipped(NTSTATUS st, ULONG_PTR information) const {
        if (ship == Ship::nothing || (buffered && NT_ERROR(st))) return 0;
        if (ship == Ship::whole) return out.size();
        return std::min<size_t>(information, out.size());
    }
};

}  // namespace

// The request a worker thread runs now: callbacks to the client go on its
// connection.
struct Serving {
    Session* session;
    Channel* channel;
};
thread_local Serving* t_serving = nullptr;

class Session;

// The kernel's handle on a client: forwards to the session while it lives.
class ClientRef final : public kernel::RemoteClient {
public:
    explicit ClientRef(std::weak_ptr<Session> s) : session_(std::move(s)) {}
    NTSTATUS read_memory(ULONG_PTR address, void* into, SIZE_T bytes) override;
    NTSTATUS write_memory(ULONG_PTR address, const void* from, SIZE_T bytes) override;
    NTSTATUS map(uint64_t file_offset, SIZE_T bytes, bool writable, ULONG_PTR address) override;
    void unmap(ULONG_PTR address, SIZE_T bytes, bool revoked) override;

private:
    std::weak_ptr<Session> session_;
};

class Session final : public kernel::RemoteClient, public std::enable_shared_from_this<Session> {
public:
    Session(Server* server, int pid) : server_(server), pid_(pid) { wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
    ~Session() override {
        if (wake_fd_ >= 0) ::close(wake_fd_);
    }

    int pid() const { return pid_; }

    // The hello of the process connection: the process is made and told
    // where physical memory is.
    bool start(Channel channel, const Message& hello) {
        process_channel_ = std::move(channel);
        HelloRequest q{};
        HelloReply r{};
        r.version = kVersion;
        auto tail = hello.tail(sizeof q);
        if (!hello.record(q) || tail.size() != size_t{q.image_chars} * 2 || q.image_chars > kMaxPathChars) {
            r.status = STATUS_INVALID_PARAMETER;
        } else if (q.version != kVersion) {
            r.status = STATUS_REVISION_MISMATCH;
        }
        if (r.status) {
            process_channel_.send(reply_of(Type::hello), hello.header.id, {bytes_of(r)});
            return false;
        }
        std::u16string image(q.image_chars, u'\0');
        std::memcpy(image.data(), tail.data(), tail.size());
        process_ = kernel::create_remote_process(image, std::make_shared<ClientRef>(weak_from_this()));
        auto& pm = machine::physical_memory();
        r.status = STATUS_SUCCESS;
        r.process_id = process_->id();
        r.physmem_size = pm.size();
        r.page_size = static_cast<uint32_t>(machine::kPageSize);
        return process_channel_.send(reply_of(Type::hello), hello.header.id, {bytes_of(r)}, pm.fd());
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
        {
            std::lock_guard g(out_lock_);
            if (ending_) return;
            size_t sent = 0;
            if (outbox_.empty()) {
                ssize_t n = ::send(process_channel_.fd(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n == ssize_t(message.size())) return;
                if (n > 0) sent = size_t(n);
                else if (errno != EAGAIN && errno != EWOULDBLOCK) out_bytes_ = kOutboxLimit + 1;  // broken: ends
                out_offset_ = sent;
            }
            out_bytes_ += message.size();
            outbox_.push_back(std::move(message));
        }
        wake();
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
    NTSTATUS map(uint64_t file_offset, SIZE_T bytes, bool writable, ULONG_PTR address) override {
        MapViewRequest q{file_offset, bytes, address, writable ? 1u : 0u, 0};
        return status_callback(Type::map_view, {bytes_of(q)});
    }
    void unmap(ULONG_PTR address, SIZE_T bytes, bool revoked) override {
        UnmapViewRequest q{address, bytes, revoked ? 1u : 0u, 0};
        status_callback(Type::unmap_view, {bytes_of(q)});
    }

private:
    // How a request went: served, a record that breaks the protocol (the
    // client ends), or a reply that could not be sent (the connection ends).
    enum class Served { ok, broken, unsent };
    Served dispatch(Channel& ch, const Message& m);
    Served do_io(Channel& ch, const Message& m);
    void rundown();
    void wake() {
        if (wake_fd_ >= 0) {
            uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
        }
    }
    bool flush();  // non-blocking; false when the client is gone or will not read

    std::shared_ptr<kernel::io::UserFile> file(uint64_t id) {
        std::lock_guard g(lock_);
        auto it = files_.find(id);
        return it == files_.end() ? nullptr : it->second;
    }
    template <class F>
    auto in_process(F&& f) {
        return kernel::run_in_process(*process_, std::forward<F>(f));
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
    Channel process_channel_;
    std::shared_ptr<kernel::RemoteProcess> process_;
    std::atomic<bool> ending_{false};
    int wake_fd_ = -1;

    std::mutex lock_;
    std::condition_variable workers_cv_;
    std::set<Channel*> workers_;
    std::unordered_map<uint64_t, std::shared_ptr<kernel::io::UserFile>> files_;
    uint64_t next_file_ = 1;
    std::unordered_map<uint64_t, kernel::io::WatchToken> watches_;

    std::mutex out_lock_;
    std::deque<std::vector<std::byte>> outbox_;
    size_t out_offset_ = 0;  // of outbox_.front() already sent
    size_t out_bytes_ = 0;

    std::mutex answers_lock_;
    std::condition_variable answers_cv_;
    std::unordered_map<uint64_t, std::optional<Message>> answers_;
    std::atomic<uint64_t> next_callback_{1};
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
void ClientRef::unmap(ULONG_PTR address, SIZE_T bytes, bool revoked) {
    if (auto s = session_.lock()) s->unmap(address, bytes, revoked);
}

namespace {

class HostCompletion final : public kernel::io::UserCompletion {
public:
    HostCompletion(std::weak_ptr<Session> s, uint64_t tag, std::shared_ptr<Shadows> sh)
        : session_(std::move(s)), tag_(tag), shadows_(std::move(sh)) {}
    void completed(NTSTATUS status, ULONG_PTR information, bool pending_returned) override {
        if (!pending_returned) return;  // the reply carries the result
        if (auto s = session_.lock()) {
            const size_t n = shadows_->shipped(status, information);
            CompletionEvent e{tag_, status, 0, information, static_cast<uint32_t>(n), 0};
            s->post(encode(uint16_t(Type::completion), 0, {bytes_of(e), as_bytes(shadows_->out.data(), n)}));
        }
        shadows_.reset();
    }

private:
    std::weak_ptr<Session> session_;
    uint64_t tag_;
    std::shared_ptr<Shadows> shadows_;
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
        if (ch.receive(*answer, int(std::chrono::milliseconds(kAnswerTimeout).count())) != Channel::Result::ok ||
            answer->type() != want || answer->header.id != id) {
            end();  // no answer, or another record: the client broke the protocol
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
    bool got = answers_cv_.wait_for(lk, kAnswerTimeout, [&] { return ending_ || answers_[id].has_value(); });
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
    while (!outbox_.empty()) {
        auto& front = outbox_.front();
        ssize_t n = ::send(process_channel_.fd(), front.data() + out_offset_, front.size() - out_offset_,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
        out_offset_ += size_t(n);
        if (out_offset_ == front.size()) {
            out_bytes_ -= front.size();
            outbox_.pop_front();
            out_offset_ = 0;
        }
    }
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
                // Only answers to callbacks come this way.
                const uint16_t base = m.type() & ~kReplyBit;
                if (!(m.type() & kReplyBit) || base < uint16_t(Type::mem_read) || base > uint16_t(Type::unmap_view)) {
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
    rundown();
}

void Session::rundown() {
    // As Windows ends a process: its requests are cancelled, then its
    // handles closed, then its address space goes.
    in_process([&] { kernel::io::cancel_process_io(process_->eprocess(), kRundownWaitNs); });
    {
        std::unique_lock lk(lock_);
        workers_cv_.wait_for(lk, 10s, [&] { return workers_.empty(); });
    }
    std::unordered_map<uint64_t, std::shared_ptr<kernel::io::UserFile>> files;
    {
        std::lock_guard g(lock_);
        watches_.clear();
        files.swap(files_);
    }
    in_process([&] {
        for (auto& [id, f] : files) f->close();
        files.clear();
    });
    process_->terminate();
    server_->session_ended(this);
}

// ---------------------------------------------------------------- thread connections

void Session::serve_thread(Channel& channel) {
    Message m;
    while (!ending_ && channel.receive(m) == Channel::Result::ok) {
        Serving s{this, &channel};
        t_serving = &s;
        const Served r = dispatch(channel, m);
        t_serving = nullptr;
        if (r == Served::broken) end();  // a broken record ends the client, not the host
        if (r != Served::ok) break;
    }
    // The client thread is gone: so are its requests.
    in_process([&] { kernel::io::cancel_thread_io(PsGetCurrentThread(), kRundownWaitNs); });
    std::lock_guard g(lock_);
    workers_.erase(&channel);
    workers_cv_.notify_all();
}

Session::Served Session::dispatch(Channel& ch, const Message& m) {
    const uint64_t id = m.header.id;
    auto sent = [](bool ok) { return ok ? Served::ok : Served::unsent; };
    auto status_reply = [&](Type t, NTSTATUS st) {
        StatusReply r{st, 0};
        return sent(ch.send(reply_of(t), id, {bytes_of(r)}));
    };
    switch (static_cast<Type>(m.type())) {
    case Type::create: {
        CreateRequest q{};
        auto tail = m.tail(sizeof q);
        if (!m.record(q) || q.path_chars > kMaxPathChars || tail.size() != size_t{q.path_chars} * 2) return Served::broken;
        std::u16string path(q.path_chars, u'\0');
        std::memcpy(path.data(), tail.data(), tail.size());
        std::unique_ptr<kernel::io::UserFile> f;
        const ULONG options = (q.flags_and_attributes & 0x40000000u) ? 0 : FILE_SYNCHRONOUS_IO_NONALERT;
        NTSTATUS st = in_process(
            [&] { return kernel::io::user_create_file(path, q.desired_access, q.share_mode, options, &f); });
        CreateReply r{st, 0, 0};
        if (NT_SUCCESS(st)) {
            std::lock_guard g(lock_);
            r.file = next_file_++;
            files_.emplace(r.file, std::move(f));
        }
        return sent(ch.send(reply_of(Type::create), id, {bytes_of(r)}));
    }
    case Type::close: {
        CloseRequest q{};
        if (!m.record(q)) return Served::broken;
        std::shared_ptr<kernel::io::UserFile> f;
        {
            std::lock_guard g(lock_);
            auto it = files_.find(q.file);
            if (it != files_.end()) {
                f = std::move(it->second);
                files_.erase(it);
            }
        }
        if (f) in_process([&] { f->close(); });
        return status_reply(Type::close, f ? STATUS_SUCCESS : STATUS_INVALID_HANDLE);
    }
    case Type::ioctl:
    case Type::read:
    case Type::write:
        return do_io(ch, m);
    case Type::cancel: {
        CancelRequest q{};
        if (!m.record(q)) return Served::broken;
        auto f = file(q.file);
        NTSTATUS st = f ? in_process([&] { return kernel::io::user_cancel(*f, q.all_threads != 0, q.request); })
                        : STATUS_INVALID_HANDLE;
        return status_reply(Type::cancel, st);
    }
    case Type::notify_handle: {
        NotifyHandleRequest q{};
        if (!m.record(q)) return Served::broken;
        auto f = file(q.file);
        kernel::io::WatchToken token;
        NTSTATUS st = f ? kernel::io::watch_device(*f, std::make_shared<EventForwarder>(weak_from_this(), q.registration),
                                                   &token)
                        : STATUS_INVALID_HANDLE;
        if (NT_SUCCESS(st)) {
            std::lock_guard g(lock_);
            watches_[q.registration] = std::move(token);
        }
        return status_reply(Type::notify_handle, st);
    }
    case Type::notify_interface: {
        NotifyInterfaceRequest q{};
        if (!m.record(q)) return Served::broken;
        auto token = kernel::io::watch_interfaces(q.interface_class,
                                                  std::make_shared<EventForwarder>(weak_from_this(), q.registration));
        {
            std::lock_guard g(lock_);
            watches_[q.registration] = std::move(token);
        }
        return status_reply(Type::notify_interface, STATUS_SUCCESS);
    }
    case Type::notify_remove: {
        NotifyRemoveRequest q{};
        if (!m.record(q)) return Served::broken;
        kernel::io::WatchToken gone;
        {
            std::lock_guard g(lock_);
            auto it = watches_.find(q.registration);
            if (it != watches_.end()) {
                gone = std::move(it->second);
                watches_.erase(it);
            }
        }
        return status_reply(Type::notify_remove, gone ? STATUS_SUCCESS : STATUS_NOT_FOUND);
    }
    default:
        return Served::broken;
    }
}

Session::Served Session::do_io(Channel& ch, const Message& m) {
    const Type type = static_cast<Type>(m.type());
    auto sh = std::make_shared<Shadows>();
    kernel::io::UserIo io;
    uint64_t file_id, tag;
    uint32_t flags;
    uint64_t in_addr = 0, out_addr = 0;
    ULONG in_len = 0, out_len = 0;
    std::span<const std::byte> in_bytes, out_bytes;
    if (type == Type::ioctl) {
        IoctlRequest q{};
        if (!m.record(q)) return Served::broken;
        auto tail = m.tail(sizeof q);
        if (tail.size() != size_t{q.in_sent} + q.out_sent + q.probe_sent || (q.in_sent && q.in_sent != q.in_len) ||
            (q.out_sent && q.out_sent != q.out_len))
            return Served::broken;
        file_id = q.file;
        tag = q.request;
        flags = q.flags;
        in_addr = q.in_addr;
        out_addr = q.out_addr;
        in_len = q.in_len;
        out_len = q.out_len;
        in_bytes = tail.subspan(0, q.in_sent);
        out_bytes = tail.subspan(q.in_sent, q.out_sent);
        io.major = IRP_MJ_DEVICE_CONTROL;
        io.code = q.code;
        const ULONG method = METHOD_FROM_CTL_CODE(q.code);
        sh->ship = method == METHOD_BUFFERED ? Ship::information : Ship::whole;
        sh->buffered = method == METHOD_BUFFERED;
    } else {
        RwRequest q{};
        if (!m.record(q)) return Served::broken;
        auto tail = m.tail(sizeof q);
        const bool read = type == Type::read;
        if (tail.size() != size_t{q.data_sent} + q.probe_sent || (q.data_sent && (read || q.data_sent != q.length)))
            return Served::broken;
        file_id = q.file;
        tag = q.request;
        flags = q.flags;
        io.major = read ? IRP_MJ_READ : IRP_MJ_WRITE;
        io.offset = q.offset;
        if (read) {
            out_addr = q.buffer_addr;
            out_len = q.length;
            sh->ship = Ship::information;
        } else {
            in_addr = q.buffer_addr;
            in_len = q.length;
            in_bytes = tail.subspan(0, q.data_sent);
        }
    }
    auto reply = [&](NTSTATUS st, ULONG_PTR information, size_t n) {
        IoReply r{st, 0, information, static_cast<uint32_t>(n), 0};
        return ch.send(reply_of(type), m.header.id, {bytes_of(r), as_bytes(sh->out.data(), n)}) ? Served::ok
                                                                                                : Served::unsent;
    };
    auto f = file(file_id);
    if (!f) return reply(STATUS_INVALID_HANDLE, 0, 0);
    if (in_len > kMaxIoLength || out_len > kMaxIoLength) return reply(STATUS_INSUFFICIENT_RESOURCES, 0, 0);
    if (type == Type::read) {
        PDEVICE_OBJECT top = IoGetAttachedDevice(f->file_object()->DeviceObject);
        sh->buffered = (top->Flags & DO_BUFFERED_IO) != 0;
    }

    // The driver sees simhost's copies of the buffers, inside windows of the
    // client process; a buffer the client could not read stays its raw
    // address, in no window, so every probe of it fails.
    io.in = reinterpret_cast<void*>(in_addr);
    io.in_length = in_len;
    io.out = reinterpret_cast<void*>(out_addr);
    io.out_length = out_len;
    if (in_len && !(flags & kInUnreadable)) {
        if (in_bytes.size() != in_len) return Served::broken;
        sh->in.assign(reinterpret_cast<const uint8_t*>(in_bytes.data()),
                      reinterpret_cast<const uint8_t*>(in_bytes.data()) + in_len);
        io.in = sh->in.data();
        sh->windows.push_back(process_->open_window(io.in, in_len, false));
    }
    if (out_len && !(flags & kOutUnwritable)) {
        sh->out.resize(out_len);
        if (!out_bytes.empty()) std::memcpy(sh->out.data(), out_bytes.data(), out_len);
        io.out = sh->out.data();
        sh->windows.push_back(process_->open_window(io.out, out_len, true));
    } else {
        sh->ship = Ship::nothing;
    }
    io.tag = tag;
    if (!f->synchronous()) io.completion = std::make_shared<HostCompletion>(weak_from_this(), tag, sh);

    ULONG_PTR information = 0;
    NTSTATUS st = in_process([&] { return kernel::io::user_io(*f, io, &information); });
    if (st == STATUS_PENDING && !f->synchronous()) return reply(STATUS_PENDING, 0, 0);
    return reply(st, information, sh->shipped(st, information));
}

// ---------------------------------------------------------------- server

Server::Server(std::filesystem::path root) : root_(std::move(root)) {}

Server::~Server() { stop(); }

bool Server::start(std::string* error) {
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
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        std::thread([this, fd] {
            serve(fd);
            std::lock_guard g(lock_);
            --connections_;
            idle_cv_.notify_all();
        }).detach();
    }
}

void Server::serve(int fd) {
    Channel ch(fd);
    ucred c{};
    peer(fd, &c);
    Message m;
    if (ch.receive(m, kFirstRecordMs) != Channel::Result::ok) return;
    if (storeproto::is_store_request(m.type())) return serve_store_request(ch, m, root_);
    if (m.type() == uint16_t(Type::hello)) {
        std::shared_ptr<Session> s;
        {
            std::lock_guard g(lock_);
            size_t live = 0;
            for (auto& [pid, w] : by_pid_) live += !w.expired();
            auto it = by_pid_.find(c.pid);
            if (!stopping_ && live < kMaxSessions && (it == by_pid_.end() || it->second.expired())) {
                s = std::make_shared<Session>(this, c.pid);
                by_pid_[c.pid] = s;
            }
        }
        if (!s) {
            HelloReply r{};
            r.status = STATUS_CONNECTION_IN_USE;
            r.version = kVersion;
            ch.send(reply_of(Type::hello), m.header.id, {bytes_of(r)});
            return;
        }
        if (s->start(std::move(ch), m)) {
            s->run();
        } else {
            std::lock_guard g(lock_);
            by_pid_.erase(c.pid);
        }
        return;
    }
    if (m.type() == uint16_t(Type::attach)) {
        AttachRequest q{};
        AttachReply r{};
        std::shared_ptr<Session> s;
        {
            std::lock_guard g(lock_);
            auto it = by_pid_.find(c.pid);
            if (it != by_pid_.end()) s = it->second.lock();
        }
        if (!m.record(q) || q.version != kVersion)
            r.status = STATUS_REVISION_MISMATCH;
        else if (!s || !s->add_worker(&ch))
            r.status = s ? STATUS_INSUFFICIENT_RESOURCES : STATUS_NOT_FOUND;
        else
            r.thread_id = reinterpret_cast<uint64_t>(PsGetCurrentThreadId());
        ch.send(reply_of(Type::attach), m.header.id, {bytes_of(r)});
        if (!r.status) s->serve_thread(ch);
        return;
    }
}

void Server::session_ended(const Session* s) {
    std::lock_guard g(lock_);
    auto it = by_pid_.find(s->pid());
    if (it != by_pid_.end()) {
        auto live = it->second.lock();
        if (!live || live.get() == s) by_pid_.erase(it);
    }
    idle_cv_.notify_all();
}

size_t Server::sessions() const {
    std::lock_guard g(lock_);
    size_t n = 0;
    for (auto& [pid, w] : by_pid_) n += !w.expired();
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
        for (auto& [pid, w] : by_pid_)
            if (auto s = w.lock()) live.push_back(std::move(s));
    }
    for (auto& s : live) s->end();
    live.clear();
    std::unique_lock lk(lock_);
    if (!idle_cv_.wait_for(lk, 30s, [&] { return connections_ == 0; }))
        std::fprintf(stderr, "simhost: %zu connections did not end\n", connections_);
    std::error_code ec;
    std::filesystem::remove(socket_path(root_), ec);
}

}  // namespace sim
