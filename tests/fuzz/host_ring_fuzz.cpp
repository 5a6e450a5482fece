// The message ring's reader on arbitrary memory: the input is the ring file
// as the client maps it (header and records, the rest zero). Whatever the
// counts and records say, the reader takes only whole records inside the
// ring and stops at the first that breaks the layout; the writer, given the
// same file's consumed count, never writes outside the ring.
#include <cstdint>
#include <cstring>
#include <memory>

#include "machine/hostring.h"

using namespace hostproto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto* file = new std::byte[kRingFileBytes];
    std::memset(file, 0, kRingFileBytes);
    std::memcpy(file, data, std::min(size, kRingFileBytes));
    RingReader reader(file, kRingFileBytes);
    Message m;
    size_t taken = 0;
    while (reader.valid() && reader.take(m) == RingReader::Result::ok) {
        if (m.header.size < sizeof(Header) || m.body.size() != m.header.size - sizeof(Header) ||
            m.body.size() > kRingCapacity)
            __builtin_trap();
        if (++taken > kRingCapacity / kRingAlign) __builtin_trap();  // it went round without an end
    }
    // The writer keeps its own produced count; the client's consumed count
    // is whatever the input left.
    uint64_t consumed = 0;
    std::memcpy(&consumed, file + offsetof(RingHeader, consumed), sizeof consumed);
    RingWriter writer(file);
    reinterpret_cast<RingHeader*>(file)->consumed.store(consumed);
    std::byte message[300] = {};
    const Header h{static_cast<uint32_t>(size % sizeof message < sizeof(Header) ? sizeof(Header) : size % sizeof message),
                   uint16_t(Type::completion), 0, 1};
    std::memcpy(message, &h, sizeof h);
    for (int i = 0; i < 2000 && writer.put(std::span(message, h.size)); ++i) {
    }
    writer.put_marker(uint16_t(Type::to_socket));
    return 0;
}
