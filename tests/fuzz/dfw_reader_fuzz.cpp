// The firmware reader on arbitrary bytes: only its own errors may come out;
// an accepted file must really carry its checksum and length, and every
// piece after the first must be a sub-record of at most 255 bytes.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "controlpanel/dcs2dfw_core.h"

namespace {

uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// An independent walk of the records: checksum over each record's first
// (length mod 65536) bytes up to a zero length or the end.
bool recordsCheck(const uint8_t* data, size_t size) {
    if (size < 12 || le32(data + 4) != size) return false;
    uLong c = crc32(0, nullptr, 0);
    size_t at = 12;
    while (at + 4 <= size) {
        const uint32_t len = le32(data + at);
        if (len == 0) break;
        if (len > size - at - 4) return false;
        c = crc32(c, data + at + 4, len % 65536);
        at += 4 + len;
    }
    return static_cast<uint32_t>(c) == le32(data + 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int fd = memfd_create("dfw", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    size_t pieces = 0;
    try {
        TDfwReader r(path, [&](PDataBlock b) {
            if (pieces++ > 0 && b->DataLen > 255) std::abort();
            volatile uint8_t sink = 0;
            for (uint32_t i = 0; i < b->DataLen; ++i) sink = sink + b->pData[i];
        });
        r.Action();
        if (!recordsCheck(data, size) || pieces == 0) std::abort();
    } catch (const EDcs2DfwException&) {
        // A file refused before dispatch hands over nothing.
        if (pieces != 0 && !recordsCheck(data, size)) std::abort();
    } catch (const EZDecompressionError&) {
        if (!recordsCheck(data, size)) std::abort();
    }
    return 0;
}
