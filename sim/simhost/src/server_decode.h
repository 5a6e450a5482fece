// The server side's reading of the host protocol's requests
// (machine/hostproto.h): each record and its tail checked whole, into what
// the kernel channel takes. A request that does not decode is malformed:
// the server answers it with a failure and goes on.
#pragma once

#include <optional>
#include <string>

#include "kernel_channel.h"
#include "machine/hostchannel.h"

namespace sim::wire {

// Buffer lengths the host takes (a reply must hold the whole output).
inline constexpr ULONG kMaxIoLength = hostproto::kMaxMessage - 256;

struct ProcessHello {
    hostproto::Hello hello{};
    std::u16string image;
};
std::optional<ProcessHello> decode_hello(const hostproto::Message& m);

struct Create {
    hostproto::CreateRequest record{};
    std::u16string path;
    bool overlapped = false;
};
std::optional<Create> decode_create(const hostproto::Message& m);

struct Duplicate {
    hostproto::DuplicateRequest record{};
    std::u16string path;
};
std::optional<Duplicate> decode_duplicate(const hostproto::Message& m);

// A device control, read or write. The request's byte spans point into m.
struct Io {
    uint64_t file = 0;
    uint32_t flags = 0;
    DeviceRequest request;
};
std::optional<Io> decode_io(const hostproto::Message& m);

// Window records: a record and its strings (each at most kMaxWindowChars
// units), nothing more.
struct WindowCreate {
    hostproto::WindowCreateRequest record{};
    std::u16string class_name;
    std::u16string text;
};
std::optional<WindowCreate> decode_window_create(const hostproto::Message& m);

struct WindowUpdate {
    hostproto::WindowUpdateRequest record{};
    std::u16string text;
};
std::optional<WindowUpdate> decode_window_update(const hostproto::Message& m);

// Absent strings (the request's kFindAny* flags) stay empty optionals.
struct WindowFind {
    std::optional<std::u16string> class_name;
    std::optional<std::u16string> text;
};
std::optional<WindowFind> decode_window_find(const hostproto::Message& m);

// A fixed record and nothing after it.
template <class T>
std::optional<T> decode_record(const hostproto::Message& m) {
    T r{};
    if (m.body.size() != sizeof(T) || !m.record(r)) return std::nullopt;
    return r;
}

}  // namespace sim::wire
