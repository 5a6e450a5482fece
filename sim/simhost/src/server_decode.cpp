#include "server_decode.h"

#include <cstring>

namespace sim::wire {

using namespace hostproto;

namespace {

std::optional<std::u16string> text(std::span<const std::byte> tail, uint32_t chars) {
    if (chars > kMaxPathChars || tail.size() != size_t{chars} * 2) return std::nullopt;
    std::u16string s(chars, u'\0');
    if (chars) std::memcpy(s.data(), tail.data(), tail.size());
    return s;
}

// A record whose tail is its path_chars UTF-16 units, into d.record and d.path.
template <class Decoded>
bool record_and_path(const Message& m, Decoded& d) {
    if (!m.record(d.record)) return false;
    auto path = text(m.tail(sizeof d.record), d.record.path_chars);
    if (!path) return false;
    d.path = std::move(*path);
    return true;
}

constexpr uint32_t kKnownFlags = kInUnreadable | kOutUnreachable | kOverlapped | kOutReadOnly;

// What the client could do with its buffers, from the flags and the bytes
// that came.
bool buffers(uint32_t flags, std::span<const std::byte> in, std::span<const std::byte> out, DeviceRequest& r) {
    if ((flags & ~kKnownFlags) || ((flags & kOutUnreachable) && (flags & kOutReadOnly))) return false;
    if (r.in.length && !(flags & kInUnreadable)) {
        if (in.size() != r.in.length) return false;
        r.in.access = Access::read;
        r.in.bytes = in;
    } else if (!in.empty()) {
        return false;
    }
    if (r.out.length && !(flags & kOutUnreachable)) {
        r.out.access = (flags & kOutReadOnly) ? Access::read : Access::write;
        if (!out.empty() && out.size() != r.out.length) return false;
        r.out.bytes = out;
    } else if (!out.empty()) {
        return false;
    }
    return true;
}

}  // namespace

std::optional<ProcessHello> decode_hello(const Message& m) {
    HelloRequest q{};
    if (!m.record(q)) return std::nullopt;
    auto image = text(m.tail(sizeof q), q.image_chars);
    if (!image) return std::nullopt;
    return ProcessHello{q.hello, std::move(*image)};
}

std::optional<Create> decode_create(const Message& m) {
    Create c;
    if (!record_and_path(m, c)) return std::nullopt;
    c.overlapped = (c.record.flags_and_attributes & kFlagOverlapped) != 0;
    return c;
}

std::optional<Duplicate> decode_duplicate(const Message& m) {
    Duplicate d;
    if (!record_and_path(m, d)) return std::nullopt;
    return d;
}

namespace {

// Two strings of first and second units after a record of record_size bytes.
bool two_strings(const Message& m, size_t record_size, uint32_t first, uint32_t second, std::u16string* a,
                 std::u16string* b) {
    if (first > kMaxWindowChars || second > kMaxWindowChars) return false;
    auto tail = m.tail(record_size);
    if (m.body.size() < record_size || tail.size() != (size_t{first} + second) * 2) return false;
    a->assign(first, u'\0');
    b->assign(second, u'\0');
    if (first) std::memcpy(a->data(), tail.data(), size_t{first} * 2);
    if (second) std::memcpy(b->data(), tail.data() + size_t{first} * 2, size_t{second} * 2);
    return true;
}

}  // namespace

std::optional<WindowCreate> decode_window_create(const Message& m) {
    WindowCreate d;
    if (!m.record(d.record) || (d.record.flags & ~kWindowVisible) ||
        !two_strings(m, sizeof d.record, d.record.class_chars, d.record.text_chars, &d.class_name, &d.text))
        return std::nullopt;
    return d;
}

std::optional<WindowUpdate> decode_window_update(const Message& m) {
    WindowUpdate d;
    std::u16string none;
    if (!m.record(d.record) || (d.record.flags & ~kWindowVisible) ||
        !two_strings(m, sizeof d.record, d.record.text_chars, 0, &d.text, &none))
        return std::nullopt;
    return d;
}

std::optional<WindowFind> decode_window_find(const Message& m) {
    WindowFindRequest q{};
    std::u16string cls, text;
    if (!m.record(q) || (q.flags & ~(kFindAnyClass | kFindAnyText)) ||
        !two_strings(m, sizeof q, q.class_chars, q.text_chars, &cls, &text))
        return std::nullopt;
    // A string left out has no units.
    if (((q.flags & kFindAnyClass) && q.class_chars) || ((q.flags & kFindAnyText) && q.text_chars)) return std::nullopt;
    WindowFind d;
    if (!(q.flags & kFindAnyClass)) d.class_name = std::move(cls);
    if (!(q.flags & kFindAnyText)) d.text = std::move(text);
    return d;
}

std::optional<Io> decode_io(const Message& m) {
    Io io;
    DeviceRequest& r = io.request;
    const Type type = static_cast<Type>(m.type());
    if (type == Type::ioctl) {
        IoctlRequest q{};
        if (!m.record(q)) return std::nullopt;
        auto tail = m.tail(sizeof q);
        if (tail.size() != uint64_t{q.in_sent} + q.out_sent) return std::nullopt;
        io.file = q.file;
        io.flags = q.flags;
        r.major = iorules::kMajorDeviceControl;
        r.code = q.code;
        r.tag = q.request;
        r.in.address = reinterpret_cast<void*>(q.in_addr);
        r.in.length = q.in_len;
        r.out.address = reinterpret_cast<void*>(q.out_addr);
        r.out.length = q.out_len;
        if (!buffers(q.flags, tail.first(q.in_sent), tail.subspan(q.in_sent), r)) return std::nullopt;
        return io;
    }
    if (type != Type::read && type != Type::write) return std::nullopt;
    RwRequest q{};
    if (!m.record(q)) return std::nullopt;
    auto tail = m.tail(sizeof q);
    const bool read = type == Type::read;
    if (tail.size() != q.data_sent || (read && q.data_sent)) return std::nullopt;
    io.file = q.file;
    io.flags = q.flags;
    r.major = read ? iorules::kMajorRead : iorules::kMajorWrite;
    r.offset = q.offset;
    r.tag = q.request;
    CallerBuffer& b = read ? r.out : r.in;
    b.address = reinterpret_cast<void*>(q.buffer_addr);
    b.length = q.length;
    if (!buffers(q.flags, read ? std::span<const std::byte>() : tail, {}, r)) return std::nullopt;
    return io;
}

}  // namespace sim::wire
