/*
 * Builds firmware containers byte by byte for tests. An image is cut into sub-records, either
 * Intel HEX lines or raw chunks; groups of these are deflated into records, and Container puts a
 * 12-byte header with size and checksum in front. The public steps can also be called singly, so a
 * test can assemble a container that breaks one rule at a time. ParseIntelHex goes the other way
 * and turns HEX lines back into an image.
 */
#include "DfwWriter.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace dfwtest {

// Shifts instead of copying memory, so the byte order does not depend on the host: 0x12345678
// becomes 78 56 34 12.
void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

namespace {

// The last byte is the negated sum of the others, so a whole record adds up to 0 modulo 256, which
// ParseIntelHex checks. The end record sums to 1 and reads :00000001FF. The length is one byte, so
// n must not exceed 255.
std::string hexRecord(uint8_t type, uint16_t addr, const uint8_t* data, size_t n) {
    std::string s = ":";
    char b[3];
    uint8_t sum = static_cast<uint8_t>(n + (addr >> 8) + (addr & 0xFF) + type);
    auto put = [&](uint8_t v) {
        std::snprintf(b, sizeof b, "%02X", v);
        s += b;
    };
    put(static_cast<uint8_t>(n));
    put(static_cast<uint8_t>(addr >> 8));
    put(static_cast<uint8_t>(addr));
    put(type);
    for (size_t i = 0; i < n; ++i) {
        put(data[i]);
        sum = static_cast<uint8_t>(sum + data[i]);
    }
    put(static_cast<uint8_t>(-sum));
    return s;
}

uint8_t hexByte(const std::string& s, size_t at) { return static_cast<uint8_t>(std::stoul(s.substr(at, 2), nullptr, 16)); }

}  // namespace

std::vector<std::string> IntelHexLines(const Bytes& image) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < image.size(); at += 16) {
        // Data records carry only the low 16 address bits. At 0x10000 a type 4 record with bytes
        // 00 01 supplies the upper half; the first 64 KiB need none.
        if (at % 0x10000 == 0 && at != 0) {
            const uint8_t upper[2] = {static_cast<uint8_t>(at >> 24), static_cast<uint8_t>(at >> 16)};
            lines.push_back(hexRecord(4, 0, upper, 2));
        }
        lines.push_back(hexRecord(0, static_cast<uint16_t>(at), image.data() + at, std::min<size_t>(16, image.size() - at)));
    }
    lines.push_back(hexRecord(1, 0, nullptr, 0));
    return lines;
}

Bytes ParseIntelHex(const std::vector<std::string>& lines) {
    Bytes image;
    uint32_t upper = 0;
    for (const auto& l : lines) {
        // 11 characters is a record without data: the colon and two digits each for length,
        // address high, address low, type and checksum.
        if (l.size() < 11 || l[0] != ':') throw std::runtime_error("bad HEX line: " + l);
        const size_t n = hexByte(l, 1);
        if (l.size() != 11 + 2 * n) throw std::runtime_error("bad HEX length: " + l);
        uint8_t sum = 0;
        for (size_t i = 1; i < l.size(); i += 2) sum = static_cast<uint8_t>(sum + hexByte(l, i));
        if (sum != 0) throw std::runtime_error("bad HEX checksum: " + l);
        const uint32_t addr = upper | uint32_t{hexByte(l, 3)} << 8 | hexByte(l, 5);
        const uint8_t type = hexByte(l, 7);
        if (type == 4) upper = (uint32_t{hexByte(l, 9)} << 24) | (uint32_t{hexByte(l, 11)} << 16);
        // Reading does not stop at the end record; it is skipped like any type other than data.
        if (type != 0) continue;
        // Grows to the highest address seen, so gaps between records read as zero.
        if (image.size() < addr + n) image.resize(addr + n);
        for (size_t i = 0; i < n; ++i) image[addr + i] = hexByte(l, 9 + 2 * i);
    }
    return image;
}

// The head holds the length in one byte, so len must be at most 255. A full HEX line has 43
// characters.
void AppendSubRecord(Bytes& out, const uint8_t* data, size_t len) {
    out.push_back(static_cast<uint8_t>(len));
    out.insert(out.end(), 3, 0);
    out.insert(out.end(), data, data + len);
}

Bytes Deflate(const Bytes& raw, int level) {
    // n goes in as the worst-case size and comes back as the real one, to which the buffer is then
    // cut.
    uLongf n = compressBound(static_cast<uLong>(raw.size()));
    Bytes out(n);
    if (compress2(out.data(), &n, raw.data(), static_cast<uLong>(raw.size()), level) != Z_OK)
        throw std::runtime_error("compress2 failed");
    out.resize(n);
    return out;
}

uint32_t ContainerCrc(const std::vector<Bytes>& records, CrcRule rule) {
    // An independent bitwise CRC-32, so the reader's table is checked.
    uint32_t c = 0xFFFFFFFFu;
    for (const auto& r : records) {
        // Under Count16 a record of 65540 bytes adds only its first 4, and one of exactly 65536
        // adds none.
        const size_t n = rule == CrcRule::Whole ? r.size() : r.size() % 65536;
        for (size_t i = 0; i < n; ++i) {
            c ^= r[i];
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
    }
    return ~c;
}

Bytes Container(const std::vector<Bytes>& records, CrcRule rule) {
    Bytes f(12);
    std::copy_n("DVFW", 4, f.begin());
    for (const auto& r : records) {
        uint8_t len[4];
        PutLe32(len, static_cast<uint32_t>(r.size()));
        f.insert(f.end(), len, len + 4);
        f.insert(f.end(), r.begin(), r.end());
    }
    // Size and checksum are filled in last, when the records are in place. The size counts the
    // header and the length fields, the checksum only record contents: a lone 4-byte record gives
    // a size of 20.
    PutLe32(f.data() + 4, static_cast<uint32_t>(f.size()));
    PutLe32(f.data() + 8, ContainerCrc(records, rule));
    return f;
}

namespace {

// The type record stays uncompressed; only the groups after it are deflated, the last with
// whatever is left. per_record must be at least 1 or the loop would not advance.
Bytes firmware(uint32_t type, const std::vector<Bytes>& subs, size_t per_record) {
    std::vector<Bytes> records;
    Bytes t(4);
    PutLe32(t.data(), type);
    records.push_back(t);
    for (size_t i = 0; i < subs.size(); i += per_record) {
        Bytes raw;
        for (size_t k = i; k < std::min(subs.size(), i + per_record); ++k) AppendSubRecord(raw, subs[k].data(), subs[k].size());
        records.push_back(Deflate(raw));
    }
    return Container(records);
}

}  // namespace

Bytes HexFirmware(const Bytes& image, size_t per_record) {
    std::vector<Bytes> subs;
    for (const auto& l : IntelHexLines(image)) subs.emplace_back(l.begin(), l.end());
    return firmware(1, subs, per_record);
}

// chunk must be 1 to 255: zero would not advance, and more does not fit the sub-record's length
// byte.
Bytes RawFirmware(const Bytes& image, size_t chunk, size_t per_record) {
    std::vector<Bytes> subs;
    for (size_t at = 0; at < image.size(); at += chunk)
        subs.emplace_back(image.begin() + at, image.begin() + std::min(image.size(), at + chunk));
    return firmware(2, subs, per_record);
}

void WriteFile(const std::filesystem::path& p, const Bytes& b) {
    std::ofstream o(p, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    // Also catches a failed open, since the stream then stays in its failed state through the
    // write.
    if (!o) throw std::runtime_error("cannot write " + p.string());
}

}  // namespace dfwtest
