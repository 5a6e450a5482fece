/*
 * Passes messages through a byte ring that lies behind a RingHeader in one block of memory.
 * RingWriter copies a record in and then publishes the produced count; RingReader sees the new
 * count, copies the record out and publishes consumed. Both counts only grow, and a count modulo
 * the capacity is a position. Each side keeps its own count privately, so there can be one writer
 * and one reader. The writer must be constructed first, because it fills in the header that the
 * reader checks.
 */
#include "machine/hostring.h"

#include <cstring>
#include <new>

namespace hostproto {
namespace {

// The mask works for a power of two only. With an alignment of 16, 17 becomes 32 and 16 stays 16.
constexpr size_t align_up(size_t n) { return (n + kRingAlign - 1) & ~(kRingAlign - 1); }

}  // namespace

RingWriter::RingWriter(void* memory) {
    head_ = new (memory) RingHeader{};
    head_->produced.store(0, std::memory_order_relaxed);
    head_->consumed.store(0, std::memory_order_relaxed);
    head_->capacity = kRingCapacity;
    data_ = static_cast<std::byte*>(memory) + sizeof(RingHeader);
}

// The acquire pairs with the reader's release, so bytes counted as free have been copied out
// before they are overwritten. A consumed count that is ahead of produced, too far behind or
// misaligned breaks the writer for good.
bool RingWriter::space(size_t need) {
    if (broken_) return false;
    const uint64_t consumed = head_->consumed.load(std::memory_order_acquire);
    const uint64_t used = produced_ - consumed;
    if (consumed > produced_ || used > kRingCapacity || consumed % kRingAlign) {
        broken_ = true;
        return false;
    }
    return kRingCapacity - used >= need;
}

// The release makes the record's bytes visible before the count that announces them, so call this
// after the copy.
void RingWriter::publish(size_t bytes) {
    produced_ += bytes;
    head_->produced.store(produced_, std::memory_order_release);
}

// A record never wraps. With a capacity of 1024, 960 produced and a stride of 128, the 64 bytes at
// the end are skipped, so 192 are needed. The extra kRingAlign keeps a slot free for put_marker.
bool RingWriter::fits(size_t bytes) {
    const size_t stride = align_up(bytes);
    const size_t to_end = kRingCapacity - produced_ % kRingCapacity;
    return space((stride <= to_end ? stride : to_end + stride) + kRingAlign);
}

bool RingWriter::put(std::span<const std::byte> message) {
    if (!valid() || message.size() < sizeof(Header) || !fits(message.size())) return false;
    const size_t stride = align_up(message.size());
    size_t pos = produced_ % kRingCapacity;
    const size_t to_end = kRingCapacity - pos;
    size_t bytes = stride;
    // The skipped tail becomes a pad record that spans exactly to the end. It is published
    // together with the message, so the reader never sees the pad alone.
    if (stride > to_end) {
        const Header pad{static_cast<uint32_t>(to_end), static_cast<uint16_t>(Type::ring_pad), 0, 0};
        std::memcpy(data_ + pos, &pad, sizeof pad);
        pos = 0;
        bytes += to_end;
    }
    std::memcpy(data_ + pos, message.data(), message.size());
    publish(bytes);
    return true;
}

bool RingWriter::put_marker(uint16_t type) {
    // Asks space directly, without the reserve that fits adds, so a marker can still go in when
    // put finds the ring full.
    if (!valid() || !space(kRingAlign)) return false;
    // Records start at multiples of kRingAlign: a header always fits before the end.
    const Header h{static_cast<uint32_t>(sizeof(Header)), type, 0, 0};
    std::memcpy(data_ + produced_ % kRingCapacity, &h, sizeof h);
    publish(kRingAlign);
    return true;
}

RingReader::RingReader(void* memory, size_t bytes) {
    if (!memory || bytes < sizeof(RingHeader)) return;
    auto* head = static_cast<RingHeader*>(memory);
    const uint32_t capacity = head->capacity;
    // The capacity is read once and must match the block's size, so positions stay inside it. On
    // any mismatch head_ is not set here.
    if (capacity != bytes - sizeof(RingHeader) || capacity < 4 * kRingAlign || (capacity & (capacity - 1))) return;
    head_ = head;
    data_ = static_cast<const std::byte*>(memory) + sizeof(RingHeader);
    capacity_ = capacity;
    consumed_ = head->consumed.load(std::memory_order_acquire);
}

RingReader::Result RingReader::take(Message& m) {
    if (!valid()) return Result::bad;
    for (;;) {
        const uint64_t produced = head_->produced.load(std::memory_order_acquire);
        if (produced == consumed_) return Result::empty;
        const uint64_t available = produced - consumed_;
        if (produced < consumed_ || available > capacity_ || available % kRingAlign) return Result::bad;
        const size_t pos = consumed_ % capacity_;
        const size_t to_end = capacity_ - pos;
        // The header is copied first, so the checks and the use see the same values even if the
        // memory changes.
        Header h;
        std::memcpy(&h, data_ + pos, sizeof h);
        if (h.size < sizeof(Header) || h.size > to_end || align_up(h.size) > available) return Result::bad;
        if (h.type == static_cast<uint16_t>(Type::ring_pad)) {
            if (h.size != to_end) return Result::bad;
            consumed_ += to_end;
            head_->consumed.store(consumed_, std::memory_order_release);
            continue;
        }
        m.header = h;
        m.body.assign(data_ + pos + sizeof h, data_ + pos + h.size);
        // Published after the body is copied, because from then on the writer may reuse the bytes.
        consumed_ += align_up(h.size);
        head_->consumed.store(consumed_, std::memory_order_release);
        return Result::ok;
    }
}

}  // namespace hostproto
