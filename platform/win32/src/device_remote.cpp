// The simhost client: device requests of this process travel over the
// host protocol (machine/hostproto.h) to the machine's simhost.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "machine/hostchannel.h"
#include "machine/hostring.h"
#include "machine/iorules.h"
#include "win32/device.h"
#include "win32/device_transport.h"
#include "win32/handle.h"
#include "win32/wait.h"
#include "win32/window_link.h"

namespace win32 {

namespace {

using namespace hostproto;

constexpr int kHelloTimeoutMs = 10000;

std::span<const std::byte> as_bytes(const void* p, size_t n) { return {static_cast<const std::byte*>(p), n}; }

class Session;

// A handle of this process for a file the host says another process
// duplicated here.
uint64_t adopt_remote_file(std::shared_ptr<Session> s, uint64_t file, ACCESS_MASK access, bool overlapped,
                           std::u16string path);

std::atomic<uint64_t> g_forks{0};  // forks seen in this process's children

// One connection per client thread: its requests, and the callbacks the
// host makes while one of them runs.
struct ThreadConn {
    std::weak_ptr<Session> session;
    Channel channel;
    uint64_t next_id = 1;
};

thread_local std::unique_ptr<ThreadConn> t_conn;

std::mutex g_automation_lock;
std::shared_ptr<const AutomationServer> g_automation;  // g_automation_lock

std::shared_ptr<const AutomationServer> automation_server() {
    std::lock_guard g(g_automation_lock);
    return g_automation;
}
thread_local bool t_dispatching = false;  // this thread handles a message of the host

// An overlapped request from its send to its end. It is armed once the
// host's reply said STATUS_PENDING: only then may its end be reported (a
// completion that overtakes the reply waits for it; a call that fails
// reports nothing later).
struct Outstanding {
    std::shared_ptr<DeviceCompletion> completion;
    void* out = nullptr;
    ULONG out_length = 0;
    bool armed = false;
    bool ended = false;  // its completion came before the reply
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    explicit Session(std::filesystem::path root) : root_(std::move(root)), pid_(getpid()) {
        static const int hook = pthread_atfork(nullptr, nullptr, [] { ++g_forks; });
        (void)hook;
        forks_ = g_forks;
    }
    ~Session() {
        if (!forked()) shutdown();
        if (ring_memory_) munmap(ring_memory_, ring_bytes_);
    }

    NTSTATUS connect();
    void shutdown();
    // A waiting thread reads the channel itself (win32::WaitPump): between
    // pump_entered() and pump_left() the receiver thread leaves the channel
    // to it, and for a short lease after, so that a thread that waits again
    // soon finds no second reader woken with it (each wake-up costs the
    // sender) and need not hand the channel back. While the timer of the
    // lease before is still due, the new lease's timer is set in
    // lease_after_wait(), once the wait's completion routines ran (a routine
    // that outlasts the old timer sees the receiver set it).
    static constexpr auto kPumpLease = std::chrono::milliseconds(5);
    void pump_entered();
    void pump_left();
    void lease_after_wait();
    void wake_receiver();
    bool pump(bool hangup);
    int channel_fd() const { return process_.fd(); }
    int doorbell_fd() const { return doorbell_fd_; }
    // Not in a child forked after the session was made (its sockets are the parent's).
    bool alive() const { return !dead_.load(std::memory_order_acquire) && !forked(); }
    bool forked() const { return forks_ != g_forks; }

    // The calling thread's connection (made on first use).
    ThreadConn* thread_conn(NTSTATUS* status);
    // Sends a request on the calling thread's connection and waits for its
    // reply, answering the host's callbacks meanwhile (no reply: sent only).
    NTSTATUS call(Type type, std::initializer_list<std::span<const std::byte>> parts, Message* reply);
    // The same for a small request whose parts are the program's own memory,
    // sent without a copy; *unreadable when a part could not be read (then
    // nothing was sent).
    NTSTATUS call_direct(Type type, std::span<const std::span<const std::byte>> parts, Message* reply,
                         bool* unreadable);

    bool add_outstanding(uint64_t tag, Outstanding o) {
        std::lock_guard g(lock_);
        if (dead_) return false;
        return outstanding_.emplace(tag, std::move(o)).second;
    }
    void drop_outstanding(uint64_t tag) {
        std::lock_guard g(lock_);
        outstanding_.erase(tag);
    }
    // The reply said STATUS_PENDING: the end is reported from now on (at
    // once when it came already, or the host is gone meanwhile).
    void arm_outstanding(uint64_t tag) {
        std::unique_lock g(lock_);
        auto it = outstanding_.find(tag);
        if (it == outstanding_.end()) return;
        if (!it->second.ended && !dead_) {
            it->second.armed = true;
            return;
        }
        Outstanding o = std::move(it->second);
        outstanding_.erase(it);
        g.unlock();
        if (!o.ended) o.status = STATUS_DEVICE_NOT_CONNECTED, o.information = 0;
        o.completion->completed(o.status, o.information);
    }
    uint64_t add_device_watch(std::shared_ptr<DeviceEventSink> s) {
        std::lock_guard g(lock_);
        uint64_t r = next_registration_++;
        device_watches_[r] = std::move(s);
        return r;
    }
    uint64_t add_interface_watch(std::shared_ptr<InterfaceEventSink> s) {
        std::lock_guard g(lock_);
        uint64_t r = next_registration_++;
        interface_watches_[r] = std::move(s);
        return r;
    }
    void drop_watch(uint64_t r) {
        std::lock_guard g(lock_);
        device_watches_.erase(r);
        interface_watches_.erase(r);
    }

    // The host's callbacks (on either connection): answers on channel.
    void answer_callback(Channel& channel, const Message& m, std::mutex* send_lock);
    static bool is_callback(uint16_t type) { return hostproto::is_callback(static_cast<Type>(type)); }

private:
    NTSTATUS await(ThreadConn* c, Type type, uint64_t id, Message* reply);
    void receive_events();
    // Reads and handles the messages that arrived (read_lock_ held); false
    // when the channel ended (hangup: the socket said so).
    bool drain(bool hangup);
    void handle(const Message& m) {
        t_dispatching = true;
        dispatch(m);
        t_dispatching = false;
    }
    void dispatch(const Message& m);
    // An automation request: served by the program's server, answered on
    // the process connection when it is done.
    void serve_automation(const Message& m);
    void lost();
    template <class Map>
    typename Map::mapped_type watch_of(const Map& watches, uint64_t registration) {
        std::lock_guard g(lock_);
        auto it = watches.find(registration);
        return it == watches.end() ? nullptr : it->second;
    }

    const std::filesystem::path root_;
    const pid_t pid_;
    uint64_t forks_ = 0;
    uint64_t token_ = 0;  // the host's name for this session
    Channel process_;
    std::mutex send_lock_;  // the process connection's sends
    std::mutex read_lock_;  // its reads and their handling, one reader at a time, in order
    Message read_message_;  // read_lock_
    std::shared_ptr<WaitPump> pump_;
    std::mutex rx_lock_;  // the receiver thread's part
    int pumping_ = 0;                                  // rx_lock_: threads in a pumped wait
    std::chrono::steady_clock::time_point lease_end_;  // rx_lock_
    bool rx_polling_ = false;                          // rx_lock_: the receiver polls the channel
    bool rx_stop_ = false;                             // rx_lock_
    int rx_wake_fd_ = -1;
    int rx_timer_fd_ = -1;  // expires when the lease after the last pumped wait ended
    bool lease_unset_ = false;  // rx_lock_: rx_timer_fd_ is not yet set to lease_end_
    std::chrono::steady_clock::time_point timer_due_;  // rx_lock_: when rx_timer_fd_ expires
    void set_lease_timer();                             // rx_lock_ held
    int doorbell_fd_ = -1;  // the host adds 1 after each message or bytes it sent us
    int physmem_fd_ = -1;
    void* ring_memory_ = nullptr;  // the message ring, when the host gave one
    size_t ring_bytes_ = 0;
    RingReader ring_;         // read_lock_
    bool on_socket_ = false;  // read_lock_: the messages come on the socket (after a to_socket record)
    std::thread receiver_;
    std::atomic<bool> dead_{false};

    std::mutex lock_;
    std::unordered_map<uint64_t, Outstanding> outstanding_;
    std::map<uint64_t, std::shared_ptr<DeviceEventSink>> device_watches_;
    std::map<uint64_t, std::shared_ptr<InterfaceEventSink>> interface_watches_;
    uint64_t next_registration_ = 1;
    std::set<std::pair<uintptr_t, size_t>> views_;  // what the host mapped here
    // Events the kernel referenced, by the number the host was given: kept
    // (whatever becomes of their handles) until the host releases them.
    std::unordered_map<uint64_t, std::function<void()>> kernel_events_;
    uint64_t next_kernel_event_ = 1;
};

class SessionPump final : public WaitPump {
public:
    explicit SessionPump(std::weak_ptr<Session> s) : session_(std::move(s)) {}
    std::shared_ptr<void> hold(int* doorbell, int* channel) override {
        auto s = session_.lock();
        if (!s || !s->alive()) return nullptr;
        *doorbell = s->doorbell_fd();
        *channel = s->channel_fd();
        s->pump_entered();
        Session* raw = s.get();
        return std::shared_ptr<void>(raw, [keep = std::move(s)](void*) { keep->pump_left(); });
    }
    bool pump(bool hangup) override {
        auto s = session_.lock();
        return s && s->pump(hangup);
    }
    bool dispatching() const override { return t_dispatching; }
    void after_wait() override {
        if (auto s = session_.lock()) s->lease_after_wait();
    }

private:
    std::weak_ptr<Session> session_;
};

NTSTATUS Session::connect() {
    int fd = connect_to(root_);
    if (fd < 0) return STATUS_DEVICE_NOT_CONNECTED;
    process_ = Channel(fd);
    doorbell_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (doorbell_fd_ < 0) return STATUS_INSUFFICIENT_RESOURCES;
    std::u16string image = u"program";
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) image = base::to_u16(exe.filename().string());
    HelloRequest h{hello_of(Role::process), static_cast<uint32_t>(pid_), static_cast<uint32_t>(image.size())};
    if (!process_.send(Type::hello, 0, {bytes_of(h), as_bytes(image.data(), image.size() * 2)}, doorbell_fd_))
        return STATUS_DEVICE_NOT_CONNECTED;
    Message m;
    HelloReply r{};
    if (process_.receive(m, kHelloTimeoutMs) != Channel::Result::ok || m.type() != reply_of(Type::hello) ||
        !m.record(r))
        return STATUS_DEVICE_NOT_CONNECTED;
    if (!NT_SUCCESS(r.status)) return r.status;
    physmem_fd_ = process_.take_fd();
    // A host of another protocol, page size or a memory file that does not
    // hold what it says is not one this process can use.
    struct stat st {};
    if (r.version != kVersion || r.page_size != kPageSize) return STATUS_REVISION_MISMATCH;
    if (physmem_fd_ < 0 || !r.physmem_size || r.physmem_size % kPageSize || fstat(physmem_fd_, &st) != 0 ||
        uint64_t(st.st_size) < r.physmem_size)
        return STATUS_DEVICE_NOT_CONNECTED;
    if (r.ring_bytes) {
        const int ring_fd = process_.take_fd();
        if (ring_fd < 0 || r.ring_bytes != kRingFileBytes || fstat(ring_fd, &st) != 0 ||
            uint64_t(st.st_size) != r.ring_bytes) {
            if (ring_fd >= 0) ::close(ring_fd);
            return STATUS_DEVICE_NOT_CONNECTED;
        }
        // Faulted in now rather than on the first message's wake-up.
        void* p = mmap(nullptr, r.ring_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring_fd, 0);
        ::close(ring_fd);
        if (p == MAP_FAILED) return STATUS_INSUFFICIENT_RESOURCES;
        ring_memory_ = p;
        ring_bytes_ = r.ring_bytes;
        ring_ = RingReader(p, r.ring_bytes);
        if (!ring_.valid()) return STATUS_DEVICE_NOT_CONNECTED;
    }
    token_ = r.session;
    rx_wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (rx_wake_fd_ < 0) return STATUS_INSUFFICIENT_RESOURCES;
    rx_timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (rx_timer_fd_ < 0) return STATUS_INSUFFICIENT_RESOURCES;
    receiver_ = std::thread([this] { receive_events(); });
    pump_ = std::make_shared<SessionPump>(weak_from_this());
    set_wait_pump(pump_);
    return STATUS_SUCCESS;
}

void Session::shutdown() {
    dead_.store(true, std::memory_order_release);
    if (pump_) clear_wait_pump(pump_.get());
    {
        std::lock_guard g(rx_lock_);
        rx_stop_ = true;
    }
    wake_receiver();
    process_.shutdown();
    if (receiver_.joinable()) {
        if (receiver_.get_id() == std::this_thread::get_id())
            receiver_.detach();
        else
            receiver_.join();
    }
    lost();
    if (physmem_fd_ >= 0) ::close(physmem_fd_);
    physmem_fd_ = -1;
    if (rx_wake_fd_ >= 0) ::close(rx_wake_fd_);
    rx_wake_fd_ = -1;
    if (rx_timer_fd_ >= 0) ::close(rx_timer_fd_);
    rx_timer_fd_ = -1;
    if (doorbell_fd_ >= 0) ::close(doorbell_fd_);
    doorbell_fd_ = -1;
    // The ring stays mapped: a reader may still hold read_lock_ (it is
    // unmapped with the session).
}

// The host is gone: the requests it held end with an error.
void Session::lost() {
    dead_.store(true, std::memory_order_release);
    std::vector<Outstanding> left;
    {
        std::lock_guard g(lock_);
        // Requests whose reply has not come are their callers' to end.
        for (auto it = outstanding_.begin(); it != outstanding_.end();) {
            if (it->second.armed) {
                left.push_back(std::move(it->second));
                it = outstanding_.erase(it);
            } else {
                ++it;
            }
        }
        device_watches_.clear();
        interface_watches_.clear();
        kernel_events_.clear();
    }
    for (auto& o : left) o.completion->completed(STATUS_DEVICE_NOT_CONNECTED, 0);
}

ThreadConn* Session::thread_conn(NTSTATUS* status) {
    if (t_conn && t_conn->session.lock().get() == this && t_conn->channel.valid()) return t_conn.get();
    t_conn.reset();
    *status = STATUS_DEVICE_NOT_CONNECTED;
    if (!alive()) return nullptr;
    int fd = connect_to(root_);
    if (fd < 0) return nullptr;
    auto c = std::make_unique<ThreadConn>();
    c->session = weak_from_this();
    c->channel = Channel(fd);
    c->channel.set_accept_fds(false);
    AttachRequest a{hello_of(Role::thread), static_cast<uint32_t>(gettid()), 0, token_};
    Message m;
    AttachReply r{};
    if (!c->channel.send(Type::attach, 0, {bytes_of(a)}) || c->channel.receive(m, kHelloTimeoutMs) != Channel::Result::ok ||
        m.type() != reply_of(Type::attach) || !m.record(r))
        return nullptr;
    if (!NT_SUCCESS(r.status)) {
        *status = r.status;
        return nullptr;
    }
    t_conn = std::move(c);
    *status = STATUS_SUCCESS;
    return t_conn.get();
}

NTSTATUS Session::call(Type type, std::initializer_list<std::span<const std::byte>> parts, Message* reply) {
    NTSTATUS st;
    ThreadConn* c = thread_conn(&st);
    if (!c) return st;
    const uint64_t id = c->next_id++;
    if (!c->channel.send(type, id, parts)) {
        t_conn.reset();
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    return reply ? await(c, type, id, reply) : STATUS_SUCCESS;
}

NTSTATUS Session::call_direct(Type type, std::span<const std::span<const std::byte>> parts, Message* reply,
                              bool* unreadable) {
    *unreadable = false;
    NTSTATUS st;
    ThreadConn* c = thread_conn(&st);
    if (!c) return st;
    const uint64_t id = c->next_id++;
    switch (c->channel.send_small(uint16_t(type), id, parts)) {
    case Channel::SendResult::sent:
        return reply ? await(c, type, id, reply) : STATUS_SUCCESS;
    case Channel::SendResult::unreadable:
        *unreadable = true;
        return STATUS_ACCESS_VIOLATION;
    default:
        t_conn.reset();
        return STATUS_DEVICE_NOT_CONNECTED;
    }
}

NTSTATUS Session::await(ThreadConn* c, Type type, uint64_t id, Message* reply) {
    for (;;) {
        if (c->channel.receive(*reply) != Channel::Result::ok) {
            t_conn.reset();
            return STATUS_DEVICE_NOT_CONNECTED;
        }
        if (reply->type() == reply_of(type) && reply->header.id == id) return STATUS_SUCCESS;
        if ((reply->type() & kReplyBit) && reply->header.id < id) continue;  // a handed-off request's, not awaited
        if (!is_callback(reply->type())) {
            t_conn.reset();  // the host broke the protocol
            return STATUS_DEVICE_NOT_CONNECTED;
        }
        answer_callback(c->channel, *reply, nullptr);
    }
}

void Session::answer_callback(Channel& channel, const Message& m, std::mutex* send_lock) {
    std::unique_lock<std::mutex> g;
    if (send_lock) g = std::unique_lock(*send_lock, std::defer_lock);
    auto send = [&](std::initializer_list<std::span<const std::byte>> parts) {
        if (g.mutex()) g.lock();
        channel.send(static_cast<uint16_t>(m.type() | kReplyBit), m.header.id, parts);
    };
    auto status = [&](NTSTATUS s) {
        StatusReply r{s, 0};
        send({bytes_of(r)});
    };
    switch (static_cast<Type>(m.type())) {
    case Type::mem_read: {
        MemReadRequest q{};
        if (!m.record(q) || q.length > kMaxMessage - 64) return status(STATUS_INVALID_PARAMETER);
        std::vector<char> data(q.length);
        bool ok = copy_from_program(data.data(), reinterpret_cast<void*>(q.address), q.length);
        MemReadReply r{ok ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION, ok ? q.length : 0};
        return send({bytes_of(r), as_bytes(data.data(), ok ? data.size() : 0)});
    }
    case Type::mem_write: {
        MemWriteRequest q{};
        auto tail = m.tail(sizeof q);
        if (!m.record(q) || tail.size() != q.length) return status(STATUS_INVALID_PARAMETER);
        bool ok = copy_to_program(reinterpret_cast<void*>(q.address), tail.data(), tail.size());
        return status(ok ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION);
    }
    case Type::map_view: {
        MapViewRequest q{};
        if (!m.record(q) || !q.length || (q.address | q.length | q.offset) & (kPageSize - 1)) return status(STATUS_INVALID_PARAMETER);
        void* want = reinterpret_cast<void*>(q.address);
        void* p = mmap(want, q.length, PROT_READ | (q.writable ? PROT_WRITE : 0), MAP_SHARED | MAP_FIXED_NOREPLACE,
                       physmem_fd_, static_cast<off_t>(q.offset));
        if (p == MAP_FAILED) return status(errno == EEXIST ? STATUS_CONFLICTING_ADDRESSES : STATUS_INSUFFICIENT_RESOURCES);
        if (p != want) {
            munmap(p, q.length);
            return status(STATUS_CONFLICTING_ADDRESSES);
        }
        {
            std::lock_guard l(lock_);
            views_.emplace(q.address, q.length);
        }
        return status(STATUS_SUCCESS);
    }
    case Type::unmap_view: {
        UnmapViewRequest q{};
        if (!m.record(q)) return status(STATUS_INVALID_PARAMETER);
        {
            std::lock_guard l(lock_);
            // Only what the host mapped here may go.
            if (!views_.erase({q.address, q.length})) return status(STATUS_INVALID_PARAMETER);
        }
        void* p = reinterpret_cast<void*>(q.address);
        if (!q.revoked ||
            mmap(p, q.length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0) == MAP_FAILED)
            munmap(p, q.length);
        return status(STATUS_SUCCESS);
    }
    case Type::event_reference: {
        EventReferenceRequest q{};
        EventReferenceReply r{STATUS_INVALID_PARAMETER, 0, 0};
        std::function<void()> set;
        if (m.record(q)) r.status = program_event(reinterpret_cast<HANDLE>(uintptr_t(q.handle)), q.desired_access, &set);
        if (NT_SUCCESS(r.status)) {
            std::lock_guard l(lock_);
            r.reference = next_kernel_event_++;
            kernel_events_.emplace(r.reference, std::move(set));
        }
        return send({bytes_of(r)});
    }
    case Type::adopt_file: {
        AdoptFileRequest q{};
        AdoptFileReply r{STATUS_INVALID_PARAMETER, 0, 0};
        auto tail = m.tail(sizeof q);
        if (m.record(q) && q.path_chars <= kMaxPathChars && tail.size() == size_t{q.path_chars} * 2) {
            std::u16string path(q.path_chars, u'\0');
            if (!tail.empty()) std::memcpy(path.data(), tail.data(), tail.size());
            r.handle = adopt_remote_file(shared_from_this(), q.file, q.granted_access, (q.flags & kOverlapped) != 0,
                                         std::move(path));
            r.status = STATUS_SUCCESS;
        }
        return send({bytes_of(r)});
    }
    default:
        return;
    }
}

// The receiver thread reads the channel while no waiting thread does.
// Meanwhile it sleeps until the lease after the last pumped wait ended (the
// timer each pumped wait sets again when it is over) or a stop: a thread
// that keeps waiting on the channel never wakes it.
void Session::receive_events() {
    for (;;) {
        {
            std::unique_lock g(rx_lock_);
            while (!rx_stop_ && (pumping_ > 0 || std::chrono::steady_clock::now() < lease_end_)) {
                // A lease whose wait still runs its routines: the timer is set here.
                if (pumping_ == 0 && lease_unset_) set_lease_timer();
                g.unlock();
                pollfd w[2] = {{rx_timer_fd_, POLLIN, 0}, {rx_wake_fd_, POLLIN, 0}};
                const int r = ::poll(w, 2, -1);
                uint64_t v;
                if (r > 0 && w[0].revents) [[maybe_unused]] ssize_t n = ::read(rx_timer_fd_, &v, sizeof v);
                if (r > 0 && w[1].revents) [[maybe_unused]] ssize_t n = ::read(rx_wake_fd_, &v, sizeof v);
                g.lock();
            }
            if (rx_stop_) break;
            rx_polling_ = true;
        }
        // The doorbell says a message arrived; the socket is watched only for its end.
        pollfd p[3] = {{doorbell_fd_, POLLIN, 0}, {process_.fd(), POLLRDHUP, 0}, {rx_wake_fd_, POLLIN, 0}};
        const int r = ::poll(p, 3, -1);
        {
            std::lock_guard g(rx_lock_);
            rx_polling_ = false;
        }
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        if (p[2].revents) {
            uint64_t v;
            [[maybe_unused]] ssize_t n = ::read(rx_wake_fd_, &v, sizeof v);
        }
        if (p[0].revents || p[1].revents) {
            std::lock_guard g(read_lock_);
            if (!drain(p[1].revents != 0)) break;
        }
    }
    lost();
}

void Session::pump_entered() {
    std::lock_guard g(rx_lock_);
    ++pumping_;
    if (rx_polling_) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(rx_wake_fd_, &one, sizeof one);
    }
}

void Session::pump_left() {
    std::lock_guard g(rx_lock_);
    lease_end_ = std::chrono::steady_clock::now() + kPumpLease;
    if (--pumping_ != 0) return;
    lease_unset_ = true;
    // No timer due: the receiver would sleep through a long routine.
    if (timer_due_ <= std::chrono::steady_clock::now()) set_lease_timer();
}

void Session::lease_after_wait() {
    std::lock_guard g(rx_lock_);
    if (pumping_ == 0 && lease_unset_) set_lease_timer();
}

void Session::set_lease_timer() {
    // steady_clock is the timer's CLOCK_MONOTONIC.
    const auto end = std::chrono::duration_cast<std::chrono::nanoseconds>(lease_end_.time_since_epoch()).count();
    itimerspec lease{};
    lease.it_value.tv_sec = end / 1'000'000'000;
    lease.it_value.tv_nsec = end % 1'000'000'000;
    ::timerfd_settime(rx_timer_fd_, TFD_TIMER_ABSTIME, &lease, nullptr);
    timer_due_ = lease_end_;
    lease_unset_ = false;
}

void Session::wake_receiver() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(rx_wake_fd_, &one, sizeof one);
}

bool Session::pump(bool hangup) {
    std::lock_guard g(read_lock_);
    if (drain(hangup)) return true;
    {
        std::lock_guard r(rx_lock_);
        rx_stop_ = true;  // the channel ended: the receiver ends the session's requests
    }
    wake_receiver();
    return false;
}

bool Session::drain(bool hangup) {
    // The doorbell rings after each message in the ring and after each send
    // of bytes on the socket (a large message's first part too, so that its
    // reader makes room for the rest). A pass that took messages leaves the
    // doorbell rung, so the next poll returns at once; a pass that finds
    // nothing reads the doorbell and looks once more (what rang before the
    // read is there by then). So a thread whose wait the message ends
    // returns without the doorbell's read, and no ring is lost.
    bool took = false, cleared = false;
    for (;;) {
        bool dry = false;
        if (ring_.valid() && !on_socket_) {
            switch (ring_.take(read_message_)) {
            case RingReader::Result::ok:
                if (read_message_.type() == uint16_t(Type::to_socket)) {
                    on_socket_ = true;
                } else {
                    handle(read_message_);
                    took = true;
                }
                continue;
            case RingReader::Result::empty:
                if (hangup) return false;  // the host ended the connection: nothing more comes
                dry = true;
                break;
            default:
                return false;
            }
        } else {
            switch (process_.receive(read_message_, 0)) {
            case Channel::Result::ok:
                if (ring_.valid() && read_message_.type() == uint16_t(Type::to_ring)) {
                    on_socket_ = false;
                    continue;
                }
                handle(read_message_);
                took = true;
                dry = process_.read_dry();
                break;
            case Channel::Result::timeout:
                dry = true;
                break;
            default:
                return false;
            }
        }
        if (!dry) continue;
        if (took || cleared) return true;
        uint64_t rung;
        [[maybe_unused]] ssize_t n = ::read(doorbell_fd_, &rung, sizeof rung);
        cleared = true;
    }
}

void Session::dispatch(const Message& m) {
    switch (static_cast<Type>(m.type())) {
    case Type::completion: {
        CompletionEvent e{};
        if (!m.record(e)) break;
        auto tail = m.tail(sizeof e);
        Outstanding o;
        {
            std::unique_lock g(lock_);
            auto it = outstanding_.find(e.request);
            if (it == outstanding_.end() || it->second.ended) break;
            NTSTATUS st = e.status;
            const size_t n = std::min<size_t>(tail.size(), it->second.out_length);
            if (n && !copy_to_program(it->second.out, tail.data(), n)) st = STATUS_ACCESS_VIOLATION;
            if (!it->second.armed) {
                // Ahead of its reply: reported when the reply comes.
                it->second.ended = true;
                it->second.status = st;
                it->second.information = e.information;
                break;
            }
            o = std::move(it->second);
            outstanding_.erase(it);
            o.status = st;
            o.information = e.information;
        }
        o.completion->completed(o.status, o.information);
        break;
    }
    case Type::device_event: {
        DeviceEvent e{};
        if (!m.record(e)) break;
        auto tail = m.tail(sizeof e);
        auto sink = watch_of(device_watches_, e.registration);
        if (sink && tail.size() == e.data_len)
            sink->custom_event(e.event, e.name_offset,
                               std::span(reinterpret_cast<const UCHAR*>(tail.data()), tail.size()));
        break;
    }
    case Type::interface_event: {
        InterfaceEvent e{};
        if (!m.record(e)) break;
        auto tail = m.tail(sizeof e);
        auto sink = watch_of(interface_watches_, e.registration);
        if (sink && tail.size() == size_t{e.path_chars} * 2) {
            std::u16string path(e.path_chars, u'\0');
            std::memcpy(path.data(), tail.data(), tail.size());
            sink->interface_changed(e.interface_class, path, e.arrival != 0);
        }
        break;
    }
    case Type::event_set:
    case Type::event_release: {
        EventNotice n{};
        if (!m.record(n)) break;
        std::function<void()> set;
        {
            std::lock_guard g(lock_);
            auto it = kernel_events_.find(n.reference);
            if (it == kernel_events_.end()) break;
            set = it->second;
            if (m.type() == uint16_t(Type::event_release)) kernel_events_.erase(it);
        }
        if (m.type() == uint16_t(Type::event_set)) set();
        break;
    }
    case Type::window_message: {
        WindowMessage w{};
        if (m.body.size() != sizeof w || !m.record(w)) break;
        deliver_posted(reinterpret_cast<HWND>(uintptr_t(w.hwnd)), w.message, static_cast<WPARAM>(w.wparam),
                       static_cast<LPARAM>(w.lparam));
        break;
    }
    case Type::window_call: {
        WindowMessage w{};
        const uint64_t id = m.header.id;
        auto answer = [weak = weak_from_this(), id](bool ran, LRESULT result) {
            auto s = weak.lock();
            if (!s || !s->alive()) return;
            WindowResultReply r{ran ? STATUS_SUCCESS : STATUS_INVALID_HANDLE, 0, static_cast<int64_t>(result)};
            std::lock_guard g(s->send_lock_);
            s->process_.send(reply_of(Type::window_call), id, {bytes_of(r)});
        };
        if (m.body.size() != sizeof w || !m.record(w)) {
            answer(false, 0);
            break;
        }
        deliver_sent(reinterpret_cast<HWND>(uintptr_t(w.hwnd)), w.message, static_cast<WPARAM>(w.wparam),
                     static_cast<LPARAM>(w.lparam), std::move(answer));
        break;
    }
    case Type::automation_serve:
        serve_automation(m);
        break;
    default:
        if (is_callback(m.type())) answer_callback(process_, m, &send_lock_);
        break;
    }
}

void Session::serve_automation(const Message& m) {
    auto answer = [weak = weak_from_this(), id = m.header.id](NTSTATUS status, std::span<const uint8_t> reply) {
        auto s = weak.lock();
        if (!s || !s->alive()) return;
        AutomationRecord r{status, static_cast<uint32_t>(reply.size())};
        std::lock_guard g(s->send_lock_);
        s->process_.send(reply_of(Type::automation_serve), id, {bytes_of(r), as_bytes(reply.data(), reply.size())});
    };
    AutomationRecord q{};
    const auto tail = m.tail(sizeof q);
    if (!m.record(q) || tail.size() != q.bytes) return answer(STATUS_INVALID_PARAMETER, {});
    const auto server = automation_server();
    if (!server) return answer(STATUS_NOT_SUPPORTED, {});
    const auto* bytes = reinterpret_cast<const uint8_t*>(tail.data());
    (*server)(std::vector<uint8_t>(bytes, bytes + tail.size()),
              [answer](std::vector<uint8_t> reply) {
                  if (reply.size() > kMaxAutomationRecord) return answer(STATUS_BUFFER_OVERFLOW, {});
                  answer(STATUS_SUCCESS, reply);
              });
}

// ---------------------------------------------------------------- channels

class RemoteChannel final : public DeviceChannel {
public:
    RemoteChannel(std::shared_ptr<Session> s, uint64_t file, bool overlapped)
        : session_(std::move(s)), file_(file), overlapped_(overlapped) {}
    ~RemoteChannel() override { close(); }

    void close() override {
        if (closed_.exchange(true) || !session_->alive()) return;
        CloseRequest q{file_};
        Message m;
        session_->call(Type::close, {bytes_of(q)}, &m);
    }

    NTSTATUS io(const DeviceCall& call, ULONG_PTR* information) override;

    NTSTATUS cancel(bool all_threads, ULONG_PTR tag) override {
        if (closed_) return STATUS_INVALID_HANDLE;
        CancelRequest q{file_, all_threads ? tag : 0, all_threads ? 1u : 0u, 0};
        Message m;
        StatusReply r{};
        NTSTATUS st = session_->call(Type::cancel, {bytes_of(q)}, &m);
        if (!NT_SUCCESS(st)) return st;
        return m.record(r) ? r.status : STATUS_DEVICE_NOT_CONNECTED;
    }

    NTSTATUS duplicate(DWORD pid, ACCESS_MASK desired, bool same_access, std::u16string_view path,
                       uint64_t* handle) override {
        if (closed_) return STATUS_INVALID_HANDLE;
        if (path.size() > kMaxPathChars) return STATUS_OBJECT_NAME_INVALID;
        DuplicateRequest q{file_, pid, desired, same_access ? kDuplicateSameAccess : 0u,
                           static_cast<uint32_t>(path.size())};
        Message m;
        DuplicateReply r{};
        NTSTATUS st = session_->call(Type::duplicate, {bytes_of(q), as_bytes(path.data(), path.size() * 2)}, &m);
        if (NT_SUCCESS(st)) st = m.record(r) ? r.status : STATUS_DEVICE_NOT_CONNECTED;
        if (NT_SUCCESS(st)) *handle = r.handle;
        return st;
    }

    NTSTATUS watch(std::shared_ptr<DeviceEventSink> sink, WatchToken* token) override {
        if (closed_) return STATUS_INVALID_HANDLE;
        const uint64_t reg = session_->add_device_watch(std::move(sink));
        NotifyHandleRequest q{file_, reg};
        Message m;
        StatusReply r{};
        NTSTATUS st = session_->call(Type::notify_handle, {bytes_of(q)}, &m);
        if (NT_SUCCESS(st)) st = m.record(r) ? r.status : STATUS_DEVICE_NOT_CONNECTED;
        if (!NT_SUCCESS(st)) {
            session_->drop_watch(reg);
            return st;
        }
        *token = make_token(session_, reg);
        return st;
    }

    static WatchToken make_token(const std::shared_ptr<Session>& s, uint64_t reg) {
        std::weak_ptr<Session> weak = s;
        return std::shared_ptr<void>(nullptr, [weak, reg](void*) {
            auto s = weak.lock();
            if (!s) return;
            s->drop_watch(reg);
            if (!s->alive()) return;
            NotifyRemoveRequest q{reg};
            Message m;
            s->call(Type::notify_remove, {bytes_of(q)}, &m);
        });
    }

private:
    std::shared_ptr<Session> session_;
    const uint64_t file_;
    const bool overlapped_;
    std::atomic<bool> closed_{false};
};

NTSTATUS RemoteChannel::io(const DeviceCall& call, ULONG_PTR* information) {
    *information = 0;
    if (closed_) return STATUS_INVALID_HANDLE;
    if (!iorules::is_known(call.major)) return STATUS_INVALID_PARAMETER;
    // The host knows the device's flags; what travels in never depends on them.
    const iorules::Plan plan = iorules::plan(call.major, call.code, 0);
    const bool control = plan.control;
    void* in = plan.input ? call.in : nullptr;
    const ULONG in_length = plan.input ? call.in_length : 0;
    void* out = plan.output ? call.out : nullptr;
    const ULONG out_length = plan.output ? call.out_length : 0;

    // What the program can do with its output, as a probe finds it.
    uint32_t flags = overlapped_ ? kOverlapped : 0;
    bool out_readable = out_length != 0;
    if (out_length && !program_writable(out, out_length)) {
        out_readable = program_readable(out, out_length);
        flags |= out_readable ? kOutReadOnly : kOutUnreachable;
    }
    const bool out_travels = out_readable && plan.output_read;
    const size_t payload = size_t{in_length} + (out_travels ? out_length : 0);
    if (payload > kMaxMessage - 256 || out_length > kMaxMessage - 256) return STATUS_INSUFFICIENT_RESOURCES;
    const uint64_t tag = overlapped_ ? call.tag : 0;
    // Handed off: its end, whatever it is, comes as a completion.
    const bool hand_off = overlapped_ && call.hand_off;
    if (hand_off) flags |= kHandOff;
    if (overlapped_ && !session_->add_outstanding(tag, {call.completion, out, out_length, hand_off}))
        return session_->alive() ? STATUS_INVALID_PARAMETER : STATUS_DEVICE_NOT_CONNECTED;

    IoctlRequest ioctl{file_,
                       tag,
                       reinterpret_cast<uint64_t>(call.in),
                       reinterpret_cast<uint64_t>(call.out),
                       call.code,
                       call.in_length,
                       call.out_length,
                       flags,
                       in_length,
                       out_travels ? out_length : 0,
                       0};
    RwRequest rw{file_,
                 tag,
                 reinterpret_cast<uint64_t>(plan.output ? out : in),
                 call.offset,
                 plan.output ? out_length : in_length,
                 flags,
                 in_length,
                 0};
    const Type type = control ? Type::ioctl : plan.output ? Type::read : Type::write;
    thread_local Message m;
    NTSTATUS st = STATUS_SUCCESS;
    bool unreadable = true;  // until the direct send went out

    // A small request goes straight from the program's buffers: the send
    // itself reads them (the output was proved readable already).
    const size_t total = sizeof(Header) + (control ? sizeof ioctl : sizeof rw) + payload;
    if (total <= Channel::kAtomicSend) {
        std::span<const std::byte> parts[3];
        size_t n = 0;
        parts[n++] = control ? bytes_of(ioctl) : bytes_of(rw);
        if (in_length) parts[n++] = as_bytes(in, in_length);
        if (out_travels) parts[n++] = as_bytes(out, out_length);
        st = session_->call_direct(type, std::span(parts, n), hand_off ? nullptr : &m, &unreadable);
    }
    if (unreadable) {
        // A buffer cannot be read, or the request is large: copy what can
        // be read and say what cannot.
        std::vector<char> in_copy, out_copy;
        if (in_length) {
            in_copy.resize(in_length);
            if (!copy_from_program(in_copy.data(), in, in_copy.size())) {
                in_copy.clear();
                flags |= kInUnreadable;
            }
        }
        if (out_travels) {
            out_copy.resize(out_length);
            if (!copy_from_program(out_copy.data(), out, out_copy.size())) {
                out_copy.clear();
                flags = (flags & ~kOutReadOnly) | kOutUnreachable;
            }
        }
        if (control) {
            ioctl.flags = flags;
            ioctl.in_sent = static_cast<uint32_t>(in_copy.size());
            ioctl.out_sent = static_cast<uint32_t>(out_copy.size());
            st = session_->call(type,
                                {bytes_of(ioctl), as_bytes(in_copy.data(), in_copy.size()),
                                 as_bytes(out_copy.data(), out_copy.size())},
                                hand_off ? nullptr : &m);
        } else {
            rw.flags = flags;
            rw.data_sent = static_cast<uint32_t>(in_copy.size());
            st = session_->call(type, {bytes_of(rw), as_bytes(in_copy.data(), in_copy.size())}, hand_off ? nullptr : &m);
        }
    }
    if (hand_off) {
        if (NT_SUCCESS(st)) return STATUS_PENDING;
        session_->drop_outstanding(tag);
        return st;
    }
    IoReply r{};
    if (NT_SUCCESS(st) && !m.record(r)) st = STATUS_DEVICE_NOT_CONNECTED;
    if (!NT_SUCCESS(st)) {
        if (overlapped_) session_->drop_outstanding(tag);
        return st;
    }
    if (r.status == STATUS_PENDING && overlapped_) {
        session_->arm_outstanding(tag);
        return STATUS_PENDING;
    }
    if (overlapped_) session_->drop_outstanding(tag);
    auto tail = m.tail(sizeof r);
    const size_t count = std::min<size_t>(tail.size(), out_length);
    if (count && !copy_to_program(out, tail.data(), count)) return STATUS_ACCESS_VIOLATION;
    *information = r.information;
    return r.status;
}

uint64_t adopt_remote_file(std::shared_ptr<Session> s, uint64_t file, ACCESS_MASK access, bool overlapped,
                           std::u16string path) {
    auto channel = std::make_shared<RemoteChannel>(std::move(s), file, overlapped);
    HANDLE h = insert_handle(std::make_shared<DeviceFile>(std::move(channel), overlapped, std::move(path)),
                             access ? access : GENERIC_ALL);
    return reinterpret_cast<uintptr_t>(h);
}

// ---------------------------------------------------------------- transport

// The strings of a window record's tail.
std::span<const std::byte> units(std::u16string_view s) { return as_bytes(s.data(), s.size() * 2); }

// One WindowEntry and its strings from bytes; advances at. False when the
// bytes do not hold them.
bool take_window(std::span<const std::byte> bytes, size_t* at, SharedWindow* out) {
    WindowEntry e{};
    if (bytes.size() - *at < sizeof e) return false;
    std::memcpy(&e, bytes.data() + *at, sizeof e);
    *at += sizeof e;
    if (e.class_chars > kMaxWindowChars || e.text_chars > kMaxWindowChars ||
        bytes.size() - *at < (size_t{e.class_chars} + e.text_chars) * 2)
        return false;
    out->hwnd = reinterpret_cast<HWND>(uintptr_t(e.hwnd));
    out->process = e.pid;
    out->thread = e.tid;
    out->session = e.session;
    out->visible = (e.flags & kWindowVisible) != 0;
    out->class_name.assign(e.class_chars, u'\0');
    out->text.assign(e.text_chars, u'\0');
    std::memcpy(out->class_name.data(), bytes.data() + *at, size_t{e.class_chars} * 2);
    *at += size_t{e.class_chars} * 2;
    std::memcpy(out->text.data(), bytes.data() + *at, size_t{e.text_chars} * 2);
    *at += size_t{e.text_chars} * 2;
    return true;
}

std::u16string_view clipped(std::u16string_view s) { return s.substr(0, std::min<size_t>(s.size(), kMaxWindowChars)); }

class RemoteTransport final : public DeviceTransport,
                              public WindowLink,
                              public std::enable_shared_from_this<RemoteTransport> {
public:
    explicit RemoteTransport(std::filesystem::path root) : root_(std::move(root)) {}
    ~RemoteTransport() override {
        if (session_ && !session_->forked()) session_->shutdown();
    }

    std::shared_ptr<WindowLink> window_link() override { return shared_from_this(); }

    // ---- WindowLink
    NTSTATUS create(DWORD tid, std::u16string_view class_name, std::u16string_view text, bool visible,
                    HWND* hwnd) override {
        class_name = clipped(class_name);
        text = clipped(text);
        WindowCreateRequest q{tid, visible ? kWindowVisible : 0u, static_cast<uint32_t>(class_name.size()),
                              static_cast<uint32_t>(text.size())};
        WindowReply r{};
        NTSTATUS st = window_call(Type::window_create, {bytes_of(q), units(class_name), units(text)}, &r);
        if (NT_SUCCESS(st)) *hwnd = reinterpret_cast<HWND>(uintptr_t(r.hwnd));
        return st;
    }
    NTSTATUS update(HWND hwnd, std::u16string_view text, bool visible) override {
        text = clipped(text);
        WindowUpdateRequest q{reinterpret_cast<uintptr_t>(hwnd), visible ? kWindowVisible : 0u,
                              static_cast<uint32_t>(text.size())};
        StatusReply r{};
        return window_call(Type::window_update, {bytes_of(q), units(text)}, &r);
    }
    NTSTATUS destroy(HWND hwnd) override {
        WindowHandleRequest q{reinterpret_cast<uintptr_t>(hwnd)};
        StatusReply r{};
        return window_call(Type::window_destroy, {bytes_of(q)}, &r);
    }
    NTSTATUS find(const std::u16string* class_name, const std::u16string* text, SharedWindow* out) override {
        const std::u16string_view c = class_name ? clipped(*class_name) : std::u16string_view();
        const std::u16string_view t = text ? clipped(*text) : std::u16string_view();
        WindowFindRequest q{(class_name ? 0u : kFindAnyClass) | (text ? 0u : kFindAnyText), 0,
                            static_cast<uint32_t>(c.size()), static_cast<uint32_t>(t.size())};
        return window_info(Type::window_find, {bytes_of(q), units(c), units(t)}, out);
    }
    NTSTATUS query(HWND hwnd, SharedWindow* out) override {
        WindowHandleRequest q{reinterpret_cast<uintptr_t>(hwnd)};
        return window_info(Type::window_query, {bytes_of(q)}, out);
    }
    NTSTATUS list(DWORD session, std::vector<SharedWindow>* out) override {
        WindowListRequest q{session, 0};
        Message m;
        WindowListReply r{};
        NTSTATUS st = window_request(Type::window_list, {bytes_of(q)}, &m, &r);
        if (!NT_SUCCESS(st)) return st;
        out->clear();
        auto tail = m.tail(sizeof r);
        size_t at = 0;
        for (uint32_t i = 0; i < r.count; ++i) {
            SharedWindow w;
            if (!take_window(tail, &at, &w)) return STATUS_DEVICE_NOT_CONNECTED;
            out->push_back(std::move(w));
        }
        return STATUS_SUCCESS;
    }
    NTSTATUS post(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) override {
        WindowMessage q{reinterpret_cast<uintptr_t>(hwnd), msg, 0, static_cast<uint64_t>(wparam),
                        static_cast<uint64_t>(lparam)};
        StatusReply r{};
        return window_call(Type::window_post, {bytes_of(q)}, &r);
    }
    NTSTATUS send(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, DWORD timeout_ms, LRESULT* result) override {
        WindowSendRequest q{{reinterpret_cast<uintptr_t>(hwnd), msg, 0, static_cast<uint64_t>(wparam),
                             static_cast<uint64_t>(lparam)},
                            timeout_ms,
                            0};
        WindowResultReply r{};
        NTSTATUS st = window_call(Type::window_send, {bytes_of(q)}, &r);
        if (NT_SUCCESS(st)) *result = static_cast<LRESULT>(r.result);
        return st;
    }

    NTSTATUS open(std::u16string_view nt_path, ACCESS_MASK access, ULONG share, bool overlapped,
                  std::shared_ptr<DeviceChannel>* out) override {
        std::shared_ptr<Session> s;
        NTSTATUS st = session(&s);
        if (!NT_SUCCESS(st)) return st;
        if (nt_path.size() > kMaxPathChars) return STATUS_OBJECT_NAME_INVALID;
        CreateRequest q{access, share, kOpenExisting, overlapped ? kFlagOverlapped : 0u,
                        static_cast<uint32_t>(nt_path.size()), 0};
        Message m;
        st = s->call(Type::create, {bytes_of(q), as_bytes(nt_path.data(), nt_path.size() * 2)}, &m);
        CreateReply r{};
        if (NT_SUCCESS(st)) st = m.record(r) ? r.status : STATUS_DEVICE_NOT_CONNECTED;
        if (!NT_SUCCESS(st)) return st;
        *out = std::make_shared<RemoteChannel>(s, r.file, overlapped);
        return st;
    }

    NTSTATUS watch_interfaces(const GUID& interface_class, std::shared_ptr<InterfaceEventSink> sink,
                              WatchToken* token) override {
        std::shared_ptr<Session> s;
        NTSTATUS st = session(&s);
        if (!NT_SUCCESS(st)) return st;
        const uint64_t reg = s->add_interface_watch(std::move(sink));
        NotifyInterfaceRequest q{interface_class, reg};
        Message m;
        StatusReply r{};
        st = s->call(Type::notify_interface, {bytes_of(q)}, &m);
        if (NT_SUCCESS(st)) st = m.record(r) ? r.status : STATUS_DEVICE_NOT_CONNECTED;
        if (!NT_SUCCESS(st)) {
            s->drop_watch(reg);
            return st;
        }
        *token = RemoteChannel::make_token(s, reg);
        return st;
    }

    NTSTATUS connect() override {
        std::shared_ptr<Session> s;
        return session(&s);
    }

private:
    // A window request and its reply, whose record starts with its status:
    // the call's failure, else that status.
    template <class Reply>
    NTSTATUS window_request(Type type, std::initializer_list<std::span<const std::byte>> parts, Message* m, Reply* r) {
        std::shared_ptr<Session> s;
        NTSTATUS st = session(&s);
        if (NT_SUCCESS(st)) st = s->call(type, parts, m);
        if (NT_SUCCESS(st)) st = m->record(*r) ? r->status : STATUS_DEVICE_NOT_CONNECTED;
        return st;
    }
    template <class Reply>
    NTSTATUS window_call(Type type, std::initializer_list<std::span<const std::byte>> parts, Reply* r) {
        Message m;
        return window_request(type, parts, &m, r);
    }
    NTSTATUS window_info(Type type, std::initializer_list<std::span<const std::byte>> parts, SharedWindow* out) {
        Message m;
        WindowInfoReply r{};
        NTSTATUS st = window_request(type, parts, &m, &r);
        if (!NT_SUCCESS(st)) return st;
        // The entry again with its strings, as a list holds it.
        size_t at = offsetof(WindowInfoReply, entry);
        return take_window(m.body, &at, out) ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED;
    }

    // The session of this process, (re)made when there is none that lives:
    // made once, by one thread, and joined by every other.
    NTSTATUS session(std::shared_ptr<Session>* out) {
        std::lock_guard making(connect_lock_);
        std::shared_ptr<Session> gone;  // ended outside the lock
        {
            std::lock_guard g(lock_);
            if (session_ && session_->alive()) {
                *out = session_;
                return STATUS_SUCCESS;
            }
            gone = std::move(session_);
        }
        if (gone && gone->forked())
            new std::shared_ptr<Session>(std::move(gone));  // the parent's: its threads are not ours to join
        else if (gone)
            gone->shutdown();
        auto s = std::make_shared<Session>(root_);
        NTSTATUS st = s->connect();
        if (!NT_SUCCESS(st)) return st;
        std::lock_guard g(lock_);
        if (!session_) session_ = std::move(s);
        *out = session_;
        return STATUS_SUCCESS;
    }

    const std::filesystem::path root_;
    std::mutex connect_lock_;
    std::mutex lock_;
    std::shared_ptr<Session> session_;
};

}  // namespace

std::shared_ptr<DeviceTransport> make_remote_transport(const std::filesystem::path& root) {
    return std::make_shared<RemoteTransport>(root);
}

void set_automation_server(AutomationServer server) {
    const bool serving = static_cast<bool>(server);
    {
        std::lock_guard g(g_automation_lock);
        g_automation = serving ? std::make_shared<const AutomationServer>(std::move(server)) : nullptr;
    }
    if (serving) device_transport()->connect();
}

}  // namespace win32
