// One end of a connection of the host protocol (machine/hostproto.h):
// framing of whole messages over a Unix-domain stream socket, passing of a
// file descriptor, and the socket's place in the machine root.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <deque>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "machine/hostproto.h"

namespace hostproto {

// A received message: its header and the bytes after it.
struct Message {
    Header header{};
    std::vector<std::byte> body;

    uint16_t type() const { return header.type; }
    // The record at the start of the body, copied out; false when the body
    // is shorter than the record.
    template <class T>
    bool record(T& out) const {
        static_assert(std::is_trivially_copyable_v<T>);
        if (body.size() < sizeof(T)) return false;
        std::memcpy(&out, body.data(), sizeof(T));
        return true;
    }
    // The bytes after a record of record_size bytes.
    std::span<const std::byte> tail(size_t record_size) const {
        return record_size <= body.size() ? std::span(body).subspan(record_size) : std::span<const std::byte>();
    }
};

template <class T>
std::span<const std::byte> bytes_of(const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    return std::as_bytes(std::span(&v, 1));
}

// Bytes that the channels sharing it may hold of messages still arriving
// (beyond each channel's first read chunk).
class MemoryBudget {
public:
    explicit MemoryBudget(size_t limit) : limit_(limit) {}
    bool take(size_t bytes) {
        size_t used = used_.load(std::memory_order_relaxed);
        do {
            if (bytes > limit_ - used) return false;
        } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
        return true;
    }
    void give(size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
    size_t used() const { return used_.load(std::memory_order_relaxed); }

private:
    const size_t limit_;
    std::atomic<size_t> used_{0};
};

class Channel {
public:
    enum class Result { ok, closed, timeout, bad };

    Channel() = default;
    explicit Channel(int fd) : fd_(fd) {}
    ~Channel();
    Channel(Channel&& o) noexcept;
    Channel& operator=(Channel&& o) noexcept;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Sends one message made of the header and the parts, whole (a partial
    // send is continued). pass_fd >= 0 travels with it. False when the peer
    // is gone or the message exceeds kMaxMessage. pass_fd2 >= 0 follows pass_fd.
    bool send(uint16_t type, uint64_t id, std::initializer_list<std::span<const std::byte>> parts, int pass_fd = -1,
              int pass_fd2 = -1);
    bool send(Type type, uint64_t id, std::initializer_list<std::span<const std::byte>> parts, int pass_fd = -1,
              int pass_fd2 = -1) {
        return send(static_cast<uint16_t>(type), id, parts, pass_fd, pass_fd2);
    }
    // Sends a small message (at most kAtomicSend bytes) straight from parts
    // that may name memory the process cannot read: such a message is not
    // sent at all and the result is unreadable (the peer saw nothing).
    static constexpr size_t kAtomicSend = 4096;
    enum class SendResult { sent, unreadable, failed };
    SendResult send_small(uint16_t type, uint64_t id, std::span<const std::span<const std::byte>> parts);

    // Receives the next whole message. timeout_ms < 0 waits forever; 0
    // takes only what has arrived; else it is the time the whole message
    // may take. closed: the peer ended
    // the connection (also in the middle of a message); bad: a header that
    // breaks the framing rules, a message over max_size, or one the budget
    // cannot hold (the connection is useless afterwards). The buffer grows
    // as the bytes arrive, never past the message's end.
    Result receive(Message& m, int timeout_ms = -1, uint32_t max_size = kMaxMessage);
    // After a receive that timed out or read the socket dry (timeout 0
    // reads without waiting): no whole message is buffered and the last
    // read took all the socket held. A reader woken for each message the
    // peer finished sending (a doorbell) may stop there.
    bool read_dry() const { return read_dry_ && !whole_message_buffered(); }

    // A descriptor that arrived with the messages received so far (-1 when
    // none); the caller owns it. A channel that takes none closes every
    // descriptor as it arrives.
    int take_fd();
    void set_accept_fds(bool accept) { accept_fds_ = accept; }
    // The budget of this channel's buffer beyond its first chunk (it must
    // outlive the channel).
    void set_budget(MemoryBudget* budget) { budget_ = budget; }

    // Ends both directions; a thread blocked in receive() returns closed.
    void shutdown();
    void close();

private:
    bool fill(int timeout_ms, size_t frame_end, Result& why);
    bool whole_message_buffered() const;
    bool grow(size_t cap);
    void release_buffer();

    int fd_ = -1;
    bool accept_fds_ = true;
    MemoryBudget* budget_ = nullptr;
    size_t charged_ = 0;  // of budget_
    std::unique_ptr<std::byte[]> buf_;  // [start_, end_) received, not yet consumed
    size_t cap_ = 0, start_ = 0, end_ = 0;
    bool read_dry_ = false;  // the last read took less than it had room for
    std::deque<int> fds_;
};

// Encodes a message into bytes (for senders that queue what they send).
std::vector<std::byte> encode(uint16_t type, uint64_t id, std::initializer_list<std::span<const std::byte>> parts);

// The socket of the machine at root.
std::filesystem::path socket_path(const std::filesystem::path& root);

// Binds and listens at the machine's socket. A socket file left by a host
// that is gone is replaced; a live host makes this fail. Returns the
// listening fd, or -1 with a message in *error.
int listen_at(const std::filesystem::path& root, std::string* error);

// Connects to the machine's host. Returns the fd or -1 (errno set).
int connect_to(const std::filesystem::path& root);

}  // namespace hostproto
