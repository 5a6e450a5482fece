/*
 * Carries framed messages over Unix stream sockets: each starts with a Header whose size counts
 * the header and the body, and descriptors can travel beside it. receive looks for a whole message
 * in the buffer and calls fill to read more until one is there, the time runs out or the stream
 * fails; fill calls grow when room is short. Unread bytes lie between start_ and end_, and
 * received descriptors queue in fds_ until take_fd hands them over. listen_at and connect_to make
 * the sockets for the two ends.
 */
#include "machine/hostchannel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/checked_copy.h"

namespace hostproto {
namespace {

// Size of the ordinary receive buffer, and also the part of a larger one that grow does not charge
// to the budget.
constexpr size_t kReadChunk = 64 * 1024;

// sun_path is short; a long root is reached through its directory fd.
struct SocketAddress {
    sockaddr_un addr{};
    socklen_t len = 0;
    int dir_fd = -1;

    explicit SocketAddress(const std::filesystem::path& root) {
        addr.sun_family = AF_UNIX;
        std::string p = socket_path(root).string();
        // The >= leaves room for the ending NUL, which the copy below and len both include.
        if (p.size() >= sizeof(addr.sun_path)) {
            // The path built from this descriptor works only while it is open, so the
            // SocketAddress has to outlive the bind or connect that uses it.
            dir_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            p = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + kSocketName;
        }
        std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
        len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size() + 1);
    }
    ~SocketAddress() {
        if (dir_fd >= 0) ::close(dir_fd);
    }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

}  // namespace

Channel::~Channel() { close(); }

Channel::Channel(Channel&& o) noexcept
    : fd_(o.fd_), accept_fds_(o.accept_fds_), budget_(o.budget_), charged_(o.charged_), buf_(std::move(o.buf_)),
      cap_(o.cap_), start_(o.start_), end_(o.end_), read_dry_(o.read_dry_), fds_(std::move(o.fds_)) {
    // With no descriptor and no charge left, the source's destructor neither closes the socket nor
    // gives the budget back a second time.
    o.fd_ = -1;
    o.cap_ = o.start_ = o.end_ = o.charged_ = 0;
}

Channel& Channel::operator=(Channel&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_;
        accept_fds_ = o.accept_fds_;
        budget_ = o.budget_;
        charged_ = o.charged_;
        buf_ = std::move(o.buf_);
        cap_ = o.cap_;
        start_ = o.start_;
        end_ = o.end_;
        read_dry_ = o.read_dry_;
        fds_ = std::move(o.fds_);
        o.fd_ = -1;
        o.cap_ = o.start_ = o.end_ = o.charged_ = 0;
    }
    return *this;
}

// Returns the charge with the memory, so budget_ stays in step with the buffers in use. Unread
// bytes are dropped.
void Channel::release_buffer() {
    buf_.reset();
    cap_ = start_ = end_ = 0;
    if (budget_ && charged_) budget_->give(charged_);
    charged_ = 0;
}

// Descriptors that nobody took are closed too, or they would leak. A second call finds nothing
// left to do.
void Channel::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    for (int f : fds_) ::close(f);
    fds_.clear();
    release_buffer();
}

// Only the part above kReadChunk is charged: a capacity of 256 KiB counts as 192 KiB, and growing
// to it from 128 KiB takes the missing 128 KiB. If the allocation then fails, charged_ already
// holds the new amount, so release_buffer returns all of it.
bool Channel::grow(size_t cap) {
    const size_t charge = cap > kReadChunk ? cap - kReadChunk : 0;
    if (budget_ && charge > charged_) {
        if (!budget_->take(charge - charged_)) return false;
        charged_ = charge;
    }
    std::unique_ptr<std::byte[]> bigger(new (std::nothrow) std::byte[cap]);
    if (!bigger) return false;
    // Only the unread bytes move, to the front of the new block, which also wins back the space
    // before start_.
    if (end_ > start_) std::memcpy(bigger.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    buf_ = std::move(bigger);
    cap_ = cap;
    return true;
}

// Leaves fd_ open: a thread blocked in a read wakes up, and the descriptor number cannot be reused
// under it.
void Channel::shutdown() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// Hands out the oldest descriptor first. The caller owns it and must close it; -1 means none is
// waiting.
int Channel::take_fd() {
    if (fds_.empty()) return -1;
    int f = fds_.front();
    fds_.pop_front();
    return f;
}

std::vector<std::byte> encode(uint16_t type, uint64_t id, std::initializer_list<std::span<const std::byte>> parts) {
    size_t size = sizeof(Header);
    for (auto& p : parts) size += p.size();
    std::vector<std::byte> out(size);
    Header h{static_cast<uint32_t>(size), type, 0, id};
    std::memcpy(out.data(), &h, sizeof h);
    size_t at = sizeof h;
    for (auto& p : parts) {
        if (!p.empty()) std::memcpy(out.data() + at, p.data(), p.size());
        at += p.size();
    }
    return out;
}

// Sends one message, with up to two descriptors, and blocks until all of it is written on a
// blocking socket. The caller keeps its own descriptors open or closes them. After a failure part
// of the message may already be in the stream.
bool Channel::send(uint16_t type, uint64_t id, std::initializer_list<std::span<const std::byte>> parts, int pass_fd,
                   int pass_fd2) {
    if (fd_ < 0) return false;
    size_t size = sizeof(Header);
    for (auto& p : parts) size += p.size();
    if (size > kMaxMessage) return false;
    Header h{static_cast<uint32_t>(size), type, 0, id};

    iovec iov[8];
    int n = 0;
    std::vector<std::byte> flat;  // used when the parts outnumber the iovecs
    size_t nonempty = 0;
    for (auto& p : parts) nonempty += !p.empty();
    // Seven non-empty parts and the header fill the eight entries; with an eighth part the message
    // is copied into one block instead.
    if (nonempty < 8) {
        iov[n++] = {&h, sizeof h};
        for (auto& p : parts)
            if (!p.empty()) iov[n++] = {const_cast<std::byte*>(p.data()), p.size()};
    } else {
        flat = encode(type, id, parts);
        iov[n++] = {flat.data(), flat.size()};
    }

    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(n);
    // pass_fd2 counts only together with pass_fd; alone it is ignored.
    if (pass_fd >= 0) {
        const int fds[2] = {pass_fd, pass_fd2};
        const size_t count = pass_fd2 >= 0 ? 2 : 1;
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(count * sizeof(int));
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(count * sizeof(int));
        std::memcpy(CMSG_DATA(c), fds, count * sizeof(int));
    }
    int at = 0;
    while (at < n) {
        // MSG_NOSIGNAL turns a closed peer into an error return; without it the process would get
        // SIGPIPE.
        ssize_t w = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        msg.msg_control = nullptr;  // the descriptor went with the first byte
        msg.msg_controllen = 0;
        // A stream socket may take only part. With entries of 16 and 100 bytes and 50 sent, the
        // first is done and 34 are left over, so the second resumes 34 bytes in with 66 to go.
        size_t left = static_cast<size_t>(w);
        while (at < n && left >= iov[at].iov_len) left -= iov[at++].iov_len;
        if (at < n) {
            iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + left;
            iov[at].iov_len -= left;
        }
        msg.msg_iov = iov + at;
        msg.msg_iovlen = static_cast<size_t>(n - at);
    }
    return true;
}

// Unlike send, this never continues a partial write and never copies the parts together. It tells
// an unreadable part from other failures, so the caller can treat bad memory apart from a broken
// connection. A message over kAtomicSend, or of more than 71 parts, is refused before anything is
// sent.
Channel::SendResult Channel::send_small(uint16_t type, uint64_t id,
                                       std::span<const std::span<const std::byte>> parts) {
    if (fd_ < 0) return SendResult::failed;
    constexpr size_t kMaxParts = 72;
    size_t size = sizeof(Header);
    for (auto& p : parts) size += p.size();
    if (size > kAtomicSend || parts.size() + 1 > kMaxParts) return SendResult::failed;
    // A part a sanitizer refuses (mapped, yet no memory of the program's)
    // is as unreadable as one the send cannot read: its wrapper of sendmsg
    // would look at the bytes after the send and end the process.
    for (auto& p : parts)
        if (base::sanitizer_refuses(p.data(), p.size())) return SendResult::unreadable;
    Header h{static_cast<uint32_t>(size), type, 0, id};
    iovec iov[kMaxParts];
    size_t n = 0;
    iov[n++] = {&h, sizeof h};
    for (auto& p : parts)
        if (!p.empty()) iov[n++] = {const_cast<std::byte*>(p.data()), p.size()};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    for (;;) {
        // One buffer of the socket holds a message this small: it goes whole
        // or, when a part cannot be read, not at all.
        ssize_t w = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (w == ssize_t(size)) return SendResult::sent;
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EFAULT) return SendResult::unreadable;
        return SendResult::failed;
    }
}

// frame_end: bytes from start_ that the message being received needs
// (0 while its header is incomplete).
bool Channel::fill(int timeout_ms, size_t frame_end, Result& why) {
    // A positive timeout waits in poll, zero makes recvmsg non-blocking, and a negative one lets
    // recvmsg block without limit.
    if (timeout_ms > 0) {
        pollfd p{fd_, POLLIN, 0};
        for (;;) {
            int r = ::poll(&p, 1, timeout_ms);
            if (r > 0) break;
            if (r == 0) {
                why = Result::timeout;
                return false;
            }
            if (errno != EINTR) {
                why = Result::closed;
                return false;
            }
        }
    }
    // Room after what is buffered: a chunk for small messages; for a longer
    // one the buffer doubles as its bytes arrive, never past its end.
    if (start_ == end_) start_ = end_ = 0;
    const size_t have = end_ - start_;
    // For a 300 KiB message and a 64 KiB buffer, successive fills aim for 128, 256 and then 300
    // KiB. Memory thus follows what has arrived, not what the header claims.
    size_t target = frame_end > kReadChunk ? std::min(frame_end, std::max(2 * cap_, kReadChunk)) : kReadChunk;
    // At least one free byte is needed: a read into no room would return 0, which is taken below
    // for a closed connection.
    target = std::max(target, have + 1);
    if (end_ == cap_ || cap_ - start_ < target) {
        // The buffer is large enough once the consumed bytes in front are reclaimed. The two
        // ranges may overlap, hence memmove.
        if (target <= cap_) {
            std::memmove(buf_.get(), buf_.get() + start_, have);
            start_ = 0;
            end_ = have;
        } else if (!grow(target)) {
            why = Result::bad;
            return false;
        }
    }
    iovec iov{buf_.get() + end_, cap_ - end_};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const size_t room = cap_ - end_;
    ssize_t r;
    do {
        // MSG_CMSG_CLOEXEC marks received descriptors close-on-exec as they arrive, leaving no gap
        // in which a child program could inherit them.
        r = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC | (timeout_ms == 0 ? MSG_DONTWAIT : 0));
    } while (r < 0 && errno == EINTR);
    if (r < 0 && timeout_ms == 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        read_dry_ = true;
        why = Result::timeout;
        return false;
    }
    if (r > 0) end_ += static_cast<size_t>(r);
    // A read that leaves room unused is taken to mean that the socket is empty for now; one that
    // fills the room may have left more behind.
    read_dry_ = r > 0 && size_t(r) < room;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // What remains after the control header is an array of ints: two descriptors make 8 bytes,
        // so count is 2.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int f;
            std::memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof f);
            // Received descriptors are already open in this process, so each must be queued or
            // closed. At most four wait at a time.
            if (accept_fds_ && fds_.size() < 4)
                fds_.push_back(f);
            else
                ::close(f);  // not expected here
        }
    }
    if (r <= 0) {
        why = Result::closed;
        return false;
    }
    return true;
}

// Tells whether a message can be had without reading the socket. The header is copied out because
// start_ may be unaligned. A size smaller than a header also gives true, and receive then reports
// it as bad.
bool Channel::whole_message_buffered() const {
    if (end_ - start_ < sizeof(Header)) return false;
    Header h;
    std::memcpy(&h, buf_.get() + start_, sizeof h);
    return end_ - start_ >= h.size;
}

Channel::Result Channel::receive(Message& m, int timeout_ms, uint32_t max_size) {
    if (fd_ < 0) return Result::closed;
    using clock = std::chrono::steady_clock;
    // Set once, so that a message arriving in many pieces cannot stretch the wait by a full
    // timeout per piece.
    const auto deadline = timeout_ms > 0 ? clock::now() + std::chrono::milliseconds(timeout_ms) : clock::time_point{};
    Result why = Result::ok;
    for (;;) {
        const size_t have = end_ - start_;
        size_t frame_end = 0;
        if (have >= sizeof(Header)) {
            Header h;
            std::memcpy(&h, buf_.get() + start_, sizeof h);
            // Checked as soon as the header is there, before the buffer grows for the body. The
            // bytes are not consumed, so the framing is lost for good and later calls with the
            // same limit return bad again.
            if (h.size < sizeof(Header) || h.size > kMaxMessage || h.size > max_size) return Result::bad;
            if (have >= h.size) {
                m.header = h;
                const std::byte* first = buf_.get() + start_ + sizeof h;
                m.body.assign(first, first + (h.size - sizeof h));
                start_ += h.size;
                // A large buffer goes once it is drained.
                if (start_ == end_ && cap_ > kReadChunk) release_buffer();
                return Result::ok;
            }
            frame_end = h.size;
        }
        int left = timeout_ms;
        if (timeout_ms > 0) {
            const auto now = clock::now();
            if (now >= deadline) return Result::timeout;
            // Rounded up: with 0.3 ms left fill gets 1, since 0 would switch it to a non-blocking
            // read.
            left = static_cast<int>(
                std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count()));
        }
        if (!fill(left, frame_end, why)) return why;
    }
}

std::filesystem::path socket_path(const std::filesystem::path& root) { return root / kSocketName; }

// Returns a listening descriptor that the caller owns, or -1 with the reason in error. A
// successful connect shows that a host is alive on the path; otherwise a leftover socket file is
// removed, as bind fails on a path that exists.
int listen_at(const std::filesystem::path& root, std::string* error) {
    auto fail = [&](const std::string& what) {
        if (error) *error = what + ": " + std::strerror(errno);
        return -1;
    };
    SocketAddress a(root);
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return fail("socket");
    if (::connect(probe, a.get(), a.len) == 0) {
        ::close(probe);
        if (error) *error = "another host serves " + socket_path(root).string();
        return -1;
    }
    ::close(probe);
    std::error_code ec;
    // symlink_status does not follow links, so only a socket itself is removed. Anything else
    // under that name stays, and the bind fails.
    if (std::filesystem::is_socket(std::filesystem::symlink_status(socket_path(root), ec)))
        std::filesystem::remove(socket_path(root), ec);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket");
    // bind creates the socket file with the mode the umask leaves. The umask belongs to the whole
    // process, so it is put back right after.
    mode_t old = ::umask(0077);  // only the machine's user may connect
    int b = ::bind(fd, a.get(), a.len);
    ::umask(old);
    if (b != 0) {
        // close may overwrite errno, which fail turns into the message.
        int e = errno;
        ::close(fd);
        errno = e;
        return fail("bind " + socket_path(root).string());
    }
    if (::listen(fd, 128) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return fail("listen");
    }
    return fd;
}

// Returns a connected descriptor that the caller owns, or -1 with errno from the step that failed.
int connect_to(const std::filesystem::path& root) {
    SocketAddress a(root);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int r;
    do {
        r = ::connect(fd, a.get(), a.len);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

}  // namespace hostproto
