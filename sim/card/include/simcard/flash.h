// The serial flash chip behind the FPGA's SPI master (chip select 1), in
// one of three kinds that the driver's flash targets name:
//
//   dataflash  1,081,344 bytes in 4096 pages of 264, two SRAM buffers;
//              JEDEC id 1F 25 00 00; status 0xD7 (bit 7 ready)
//   nor_flag   16 MiB serial NOR with a flag status register (0x70, bit 7
//              ready, error bits 0x32); JEDEC id 20 BA 18 10
//   nor        16 MiB serial NOR with a status register (0x05, bit 0 busy,
//              error bits 0x7C); JEDEC id 01 20 18 4D
//
//   FlashChip f(FlashChip::Kind::nor, "/root/card-slot0.flash");
//   auto in = f.transfer(out_bytes, read_bits);   // one chip-select cycle
//
// Erasing and programming a page take time on the machine clock (the chip
// reads busy until it is done, and ignores every command but the status
// and identification reads meanwhile; a DataFlash takes a write into the
// SRAM buffer it is not programming from). Programming only clears bits,
// as a flash does. With a file the contents live there, written through
// on every change, so that they survive the process; a file that does not
// exist yet (or has the wrong size) starts erased.
//
// Faults a test may inject: another JEDEC id, a chip that stays busy, one
// bit of a byte that reads flipped, and error bits after the next step.
//
// Not thread-safe: the card calls it under its lock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace simcard {

class FlashChip {
public:
    enum class Kind { dataflash, nor_flag, nor };
    static constexpr uint32_t kDataFlashPage = 264;
    static constexpr uint32_t kDataFlashPages = 4096;
    static constexpr uint32_t kNorSize = 16u << 20;
    static constexpr int64_t kChipEraseNs = 400'000'000;  // both NOR kinds
    static constexpr int64_t kBlockEraseNs = 2'000'000;   // dataflash, 8 pages

    // How long an erase step (a NOR chip's whole erase, a DataFlash block
    // of 8 pages) and a page program take; 0 is done at once. A kind's
    // own: the erase constants above, a page program of 0.5 ms (NOR) or
    // 2 ms (DataFlash).
    struct Timing {
        int64_t erase_ns;
        int64_t program_ns;
        static Timing of(Kind kind);
    };

    explicit FlashChip(Kind kind, std::string file = {});
    FlashChip(Kind kind, std::string file, Timing timing);
    ~FlashChip();
    FlashChip(const FlashChip&) = delete;
    FlashChip& operator=(const FlashChip&) = delete;

    Kind kind() const { return kind_; }
    const Timing& timing() const { return timing_; }
    uint32_t size() const { return static_cast<uint32_t>(memory_.size()); }
    uint32_t jedec_id() const;
    // The contents, in address order (dataflash: page after page).
    const std::vector<uint8_t>& contents() const { return memory_; }
    // Writes bytes as they are (a test's or the factory's image), through
    // to the file.
    void load(uint32_t address, const std::vector<uint8_t>& bytes);
    bool busy() const;
    // Whether the chip started erased (no file, or a new one).
    bool started_erased() const { return started_erased_; }

    // One transfer: the bytes sent, then read_bits answered.
    std::vector<uint8_t> transfer(const std::vector<uint8_t>& out, uint32_t read_bits);

    // Faults.
    void set_jedec_override(std::optional<uint32_t> id) { jedec_override_ = id; }
    void hold_busy(bool busy) { held_busy_ = busy; }
    void flip_bit_on_read(std::optional<uint32_t> address) { flip_at_ = address; }
    // Status error bits to show after the next program or erase.
    void fail_next_step(uint8_t error_bits) { fail_bits_ = error_bits; }

private:
    void write_through(uint32_t address, uint32_t length);
    void erase(uint32_t address, uint32_t length, int64_t duration_ns);
    void program(uint32_t address, const uint8_t* data, uint32_t length, int buffer = -1);
    uint8_t status_byte() const;
    uint8_t read_byte(uint32_t address) const;

    Kind kind_;
    Timing timing_;
    std::string file_;
    std::FILE* fp_ = nullptr;
    std::vector<uint8_t> memory_;
    std::vector<uint8_t> buffers_[2];  // dataflash SRAM buffers
    int64_t busy_until_ = 0;
    int programming_buffer_ = -1;  // dataflash: the SRAM buffer a busy program reads
    bool write_enabled_ = false;
    uint8_t error_bits_ = 0;
    uint8_t fail_bits_ = 0;
    std::optional<uint32_t> jedec_override_;
    bool held_busy_ = false;
    bool started_erased_ = true;
    std::optional<uint32_t> flip_at_;
};

// The FPGA configuration image the card loads from its flash: a 16-byte
// head (the magic "ZXFP", the build word, the PCI revision, a CRC-32 of
// the first 12 bytes; integers little-endian) in front of the bitstream.
struct FpgaImage {
    static constexpr uint32_t kHeadBytes = 16;
    uint32_t build = 0;
    uint8_t revision = 0;
    // The head of an image of that build and revision.
    static std::vector<uint8_t> head(uint32_t build, uint8_t revision);
    // The image at the start of the flash, when it is a valid one.
    static std::optional<FpgaImage> parse(const std::vector<uint8_t>& flash);
};

}  // namespace simcard
