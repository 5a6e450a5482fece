// Test-only writer of firmware containers: images as Intel HEX or raw
// sub-records, packed into zlib records, and containers built from explicit
// records for damaged files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace dfwtest {

using Bytes = std::vector<uint8_t>;

// How the checksum counts a record's bytes.
enum class CrcRule {
    Count16,  // first (length mod 65536) bytes: what the reader checks
    Whole,    // every byte of every record
};

// Intel HEX lines (no line end) for an image loaded at address 0: 16-byte
// data records, an extended linear address record at each 64 KiB, the end
// record.
std::vector<std::string> IntelHexLines(const Bytes& image);
// Parses lines back to the image (the inverse, for round trips).
Bytes ParseIntelHex(const std::vector<std::string>& lines);

// One sub-record: a 4-byte head (length in the first byte) and the data.
void AppendSubRecord(Bytes& out, const uint8_t* data, size_t len);
// zlib stream of the bytes at the given level.
Bytes Deflate(const Bytes& raw, int level = 6);

// A container: header, then the records (each with its length), checksum
// by rule. zero_length_records adds nothing: give an empty record for it.
Bytes Container(const std::vector<Bytes>& records, CrcRule rule = CrcRule::Count16);
uint32_t ContainerCrc(const std::vector<Bytes>& records, CrcRule rule);

// A whole firmware file: the sub-file type record (1 HEX, 2 raw), then the
// image's sub-records split into zlib records of at most
// subrecords_per_record sub-records each.
Bytes HexFirmware(const Bytes& image, size_t subrecords_per_record);
Bytes RawFirmware(const Bytes& image, size_t chunk, size_t subrecords_per_record);

void WriteFile(const std::filesystem::path& p, const Bytes& b);
void PutLe32(uint8_t* p, uint32_t v);

}  // namespace dfwtest
