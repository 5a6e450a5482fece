// The message ring of a process connection (machine/hostproto.h): shared
// memory the host writes its messages for the client into, in the order it
// sends them, so that a message reaches the client with no socket between.
//
// Layout: a RingHeader, then `capacity` bytes of records. A record is a
// message (Header + body) starting at a multiple of kRingAlign and never
// wrapping; the space left before the end when a record does not fit is a
// pad record (type ring_pad). `produced` and `consumed` count bytes since the
// start and only grow; each is written by one side only (the host produces,
// the client consumes), so a client that scribbles on the ring can spoil
// only its own messages.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "machine/hostchannel.h"

namespace hostproto {

struct RingHeader {
    std::atomic<uint64_t> produced;  // host
    std::atomic<uint64_t> consumed;  // client
    uint32_t capacity;               // bytes of records after the header
    uint32_t reserved;
    uint8_t pad[40];
};
static_assert(sizeof(RingHeader) == 64);
static_assert(std::atomic<uint64_t>::is_always_lock_free);

inline constexpr size_t kRingAlign = 16;
// The ring's records (a power of two); its file holds the header and these.
inline constexpr uint32_t kRingCapacity = 256 * 1024;
inline constexpr size_t kRingFileBytes = sizeof(RingHeader) + kRingCapacity;

// The host's end. Not thread-safe: the host serializes its messages.
class RingWriter {
public:
    RingWriter() = default;
    // memory: the mapped ring file (kRingFileBytes), initialised here.
    explicit RingWriter(void* memory);
    bool valid() const { return head_ != nullptr; }

    // Writes one message whole; false when it does not fit now (the ring is
    // full, or the message is larger than the ring takes) or the client's
    // count is not one it can have written (then broken() holds).
    bool put(std::span<const std::byte> message);
    // Whether a message of that many bytes would go in now.
    bool fits(size_t bytes);
    // A record of a header alone (the marker that the next messages travel
    // on the socket): put() keeps room for one, so it fails only when the
    // client's count is broken.
    bool put_marker(uint16_t type);
    bool broken() const { return broken_; }

private:
    bool space(size_t need);  // free bytes for need, checked against the client's count
    void publish(size_t bytes);

    RingHeader* head_ = nullptr;
    std::byte* data_ = nullptr;
    uint64_t produced_ = 0;
    bool broken_ = false;
};

// The client's end. Not thread-safe: its reader holds its own lock.
class RingReader {
public:
    enum class Result { ok, empty, bad };

    RingReader() = default;
    // memory: the mapped ring file of `bytes` bytes; invalid unless the
    // header's capacity matches it.
    RingReader(void* memory, size_t bytes);
    bool valid() const { return head_ != nullptr; }

    // The next message (pad records skipped): ok, empty when nothing more
    // was produced, bad when a record breaks the layout (the ring is then
    // useless).
    Result take(Message& m);

private:
    RingHeader* head_ = nullptr;
    const std::byte* data_ = nullptr;
    uint32_t capacity_ = 0;
    uint64_t consumed_ = 0;
};

}  // namespace hostproto
