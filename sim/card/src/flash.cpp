/*
 * Models the flash chip that holds the FPGA's image: its bytes live in memory, with an optional
 * file that follows each change. A transfer decodes one command and answers from that memory, or
 * calls the program and erase steps. Those change the bytes at once and set a deadline, and until
 * it passes the chip reports busy and ignores most commands. The image code builds and checks the
 * small head that tells which build and revision the flash carries.
 */
#include "simcard/flash.h"

#include <algorithm>
#include <cstring>

#include "machine/clock.h"

namespace simcard {
namespace {

// Standard reflected CRC-32, one bit at a time. 0u - (c & 1) is all ones when the low bit is set
// and zero otherwise, so the polynomial is applied without a branch.
uint32_t crc32(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

// Least significant byte first, whatever the host's byte order: 0x01020304 is stored as 04 03 02
// 01. get32 reverses it.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

constexpr uint8_t kMagic[4] = {'Z', 'X', 'F', 'P'};

uint32_t size_of(FlashChip::Kind k) {
    return k == FlashChip::Kind::dataflash ? FlashChip::kDataFlashPage * FlashChip::kDataFlashPages
                                           : FlashChip::kNorSize;
}

int64_t now_ns() { return machine::clock().uptime_ns(); }

}  // namespace

// The head is the magic at 0, the build at 4, the revision at 8, zeros at 9 to 11 and a CRC of
// those twelve bytes at 12. The CRC has to be computed last, after the fields it covers are in
// place.
std::vector<uint8_t> FpgaImage::head(uint32_t build, uint8_t revision) {
    std::vector<uint8_t> h(kHeadBytes, 0);
    std::memcpy(h.data(), kMagic, 4);
    put32(&h[4], build);
    h[8] = revision;
    put32(&h[12], crc32(h.data(), 12));
    return h;
}

// The length test comes first because the fixed offsets below are read unchecked. Erased flash,
// all 0xFF, already fails on the magic, and a change to the build or revision without a new CRC
// fails on the second test.
std::optional<FpgaImage> FpgaImage::parse(const std::vector<uint8_t>& flash) {
    if (flash.size() < kHeadBytes || std::memcmp(flash.data(), kMagic, 4) != 0) return std::nullopt;
    if (get32(&flash[12]) != crc32(flash.data(), 12)) return std::nullopt;
    return FpgaImage{get32(&flash[4]), flash[8]};
}

// The erase time covers different amounts by kind: a block of eight pages on the dataflash, the
// whole chip on the NOR kinds, since those are the erases that transfer() offers.
FlashChip::Timing FlashChip::Timing::of(Kind kind) {
    constexpr int64_t kNorPageProgramNs = 500'000;
    constexpr int64_t kDataFlashPageProgramNs = 2'000'000;
    if (kind == Kind::dataflash) return Timing{kBlockEraseNs, kDataFlashPageProgramNs};
    return Timing{kChipEraseNs, kNorPageProgramNs};
}

FlashChip::FlashChip(Kind kind, std::string file) : FlashChip(kind, std::move(file), Timing::of(kind)) {}

// Memory starts erased, so a chip without a file is blank. An existing file is opened without
// truncating it, and "w+b" creates one only when that fails. If neither open works, fp_ stays null
// and the chip runs from memory alone.
FlashChip::FlashChip(Kind kind, std::string file, Timing timing)
    : kind_(kind), timing_(timing), file_(std::move(file)), memory_(size_of(kind), 0xFF) {
    if (kind_ == Kind::dataflash) {
        buffers_[0].assign(kDataFlashPage, 0xFF);
        buffers_[1].assign(kDataFlashPage, 0xFF);
    }
    if (file_.empty()) return;
    fp_ = std::fopen(file_.c_str(), "r+b");
    bool fresh = true;
    if (fp_) {
        // A file shorter than the chip counts as fresh: the part that was read is wiped again, so
        // the chip never starts half filled, and the file is then rewritten at full size.
        fresh = std::fread(memory_.data(), 1, memory_.size(), fp_) != memory_.size();
        if (fresh) std::fill(memory_.begin(), memory_.end(), 0xFF);
    } else {
        fp_ = std::fopen(file_.c_str(), "w+b");
    }
    started_erased_ = fresh;
    if (fp_ && fresh) write_through(0, size());
}

FlashChip::~FlashChip() {
    if (fp_) std::fclose(fp_);
}

// The ID goes out from the top byte down: 0x0120184D is answered as 01 20 18 4D.
uint32_t FlashChip::jedec_id() const {
    if (jedec_override_) return *jedec_override_;
    switch (kind_) {
        case Kind::dataflash: return 0x1F250000u;
        case Kind::nor_flag: return 0x20BA1810u;
        case Kind::nor: return 0x0120184Du;
    }
    return 0;
}

// Copies a range of memory_ to the file, so callers must change memory_ first. Without a file it
// does nothing. The flush hands the bytes to the system at once instead of at close.
void FlashChip::write_through(uint32_t address, uint32_t length) {
    if (!fp_ || length == 0) return;
    if (std::fseek(fp_, static_cast<long>(address), SEEK_SET) == 0) {
        std::fwrite(memory_.data() + address, 1, length, fp_);
        std::fflush(fp_);
    }
}

// Places bytes directly, without the AND of a real program and without turning the chip busy. Data
// running past the end of the chip is cut off there.
void FlashChip::load(uint32_t address, const std::vector<uint8_t>& bytes) {
    if (address >= size()) return;
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(bytes.size()), size() - address);
    std::memcpy(memory_.data() + address, bytes.data(), n);
    write_through(address, n);
}

bool FlashChip::busy() const { return held_busy_ || now_ns() < busy_until_; }

// Buffer -1 means that no page program is reading a buffer, so both dataflash buffers take writes
// during an erase. fail_bits_ works once: this operation reports it through error_bits_ and the
// next one starts clear.
void FlashChip::erase(uint32_t address, uint32_t length, int64_t duration_ns) {
    std::fill_n(memory_.begin() + address, length, 0xFF);
    write_through(address, length);
    busy_until_ = now_ns() + duration_ns;
    programming_buffer_ = -1;
    error_bits_ = fail_bits_;
    fail_bits_ = 0;
}

// Programming can only turn ones into zeros, hence the AND: 0x3C over 0xF0 leaves 0x30. Getting
// ones back takes an erase.
void FlashChip::program(uint32_t address, const uint8_t* data, uint32_t length, int buffer) {
    for (uint32_t i = 0; i < length; ++i) memory_[address + i] &= data[i];
    write_through(address, length);
    busy_until_ = now_ns() + timing_.program_ns;
    programming_buffer_ = buffer;
    error_bits_ = fail_bits_;
    fail_bits_ = 0;
}

// The flipped bit exists only in what is read; memory_ and the file keep the true byte.
uint8_t FlashChip::read_byte(uint32_t address) const {
    uint8_t b = memory_[address];
    if (flip_at_ && *flip_at_ == address) b ^= 0x01;
    return b;
}

// The ready bit differs by kind: bit 7 is set when ready on dataflash and nor_flag, while bit 0 is
// set when busy on nor.
uint8_t FlashChip::status_byte() const {
    const bool b = busy();
    switch (kind_) {
        case Kind::dataflash: return static_cast<uint8_t>((b ? 0x00 : 0x80) | 0x24);
        case Kind::nor: return static_cast<uint8_t>((b ? 0x01 : 0x00) | (write_enabled_ ? 0x02 : 0) | (error_bits_ & 0x7C));
        case Kind::nor_flag: return static_cast<uint8_t>((b ? 0x00 : 0x80) | (error_bits_ & 0x32));
    }
    return 0;
}

// Runs one command: out holds the opcode, address and data, and the result has read_bits rounded
// up to whole bytes. Bytes that no command fills stay 0xFF, which is also the answer to an ignored
// command.
std::vector<uint8_t> FlashChip::transfer(const std::vector<uint8_t>& out, uint32_t read_bits) {
    std::vector<uint8_t> in((read_bits + 7) / 8, 0xFF);
    if (out.empty()) return in;
    const uint8_t cmd = out[0];
    // The address is three bytes, high byte first; bytes missing from a short command count as
    // zero.
    auto address = [&]() -> uint32_t {
        uint32_t a = 0;
        for (size_t i = 1; i < 4; ++i) a = (a << 8) | (i < out.size() ? out[i] : 0);
        return a;
    };
    auto answer_id = [&] {
        const uint32_t id = jedec_id();
        for (size_t i = 0; i < in.size() && i < 4; ++i) in[i] = static_cast<uint8_t>(id >> (24 - 8 * i));
    };
    // Reads of the identification and the status answer while busy.
    if (cmd == 0x9F) {
        answer_id();
        return in;
    }
    const bool status_cmd = kind_ == Kind::dataflash ? cmd == 0xD7 : (cmd == 0x05 || (kind_ == Kind::nor_flag && cmd == 0x70));
    if (status_cmd) {
        uint8_t s = status_byte();
        // On nor_flag, 0x05 answers with busy in bit 0 and the write enable in bit 1, while 0x70
        // keeps the ready bit and error bits of status_byte().
        if (kind_ == Kind::nor_flag && cmd == 0x05)
            s = static_cast<uint8_t>((busy() ? 0x01 : 0) | (write_enabled_ ? 0x02 : 0));
        std::fill(in.begin(), in.end(), s);
        return in;
    }
    const bool is_busy = busy();
    if (kind_ == Kind::dataflash) {
        const uint32_t a = address();
        // The low nine address bits are the offset and the rest the page: 0xA05 is page 5, offset
        // 5. The modulo keeps both inside the arrays, as nine bits can count past a page's end.
        const uint32_t page = (a >> 9) % kDataFlashPages;
        const uint32_t offset = (a & 0x1FF) % kDataFlashPage;
        const bool buffer_write = cmd == 0x84 || cmd == 0x87;
        // While busy only the buffer that no program reads takes a write.
        if (is_busy && !(buffer_write && !held_busy_ && programming_buffer_ != (cmd == 0x87 ? 1 : 0))) return in;
        switch (cmd) {
            case 0x84:
            case 0x87: {
                auto& buffer = buffers_[cmd == 0x87];
                for (size_t i = 4; i < out.size(); ++i) buffer[(offset + i - 4) % kDataFlashPage] = out[i];
                break;
            }
            case 0x88:
            case 0x89:
                // The page is not erased first, so zeros already in it remain. The last argument
                // records which buffer is in use while the chip is busy.
                program(page * kDataFlashPage, buffers_[cmd == 0x89].data(), kDataFlashPage, cmd == 0x89);
                break;
            case 0x50: {
                // Rounds down to a block of eight pages: page 13 erases pages 8 to 15.
                const uint32_t first = (page / 8) * 8;
                erase(first * kDataFlashPage, 8 * kDataFlashPage, timing_.erase_ns);
                break;
            }
            // A read past the end of the page goes on at the start of the same page, not in the
            // next one.
            case 0xD2:
                // Three address bytes and four dummy bytes, then the page.
                for (size_t i = 0; i < in.size(); ++i)
                    in[i] = read_byte(page * kDataFlashPage + (offset + static_cast<uint32_t>(i)) % kDataFlashPage);
                break;
            default:
                break;  // protection and configuration commands: nothing to model
        }
        return in;
    }
    if (is_busy) return in;  // a busy chip ignores the rest
    switch (cmd) {
        case 0x06: write_enabled_ = true; break;
        case 0x04: write_enabled_ = false; break;
        case 0x99: write_enabled_ = false; error_bits_ = 0; break;
        case 0x60:
        case 0xC7:
            // Without a preceding 0x06 the erase is ignored. The enable is used up by one attempt,
            // so each erase or program needs its own.
            if (write_enabled_) erase(0, size(), timing_.erase_ns);
            write_enabled_ = false;
            break;
        case 0x02: {
            if (!write_enabled_) break;
            write_enabled_ = false;
            const uint32_t a = address() % size();
            const uint32_t base = a & ~0xFFu;
            std::vector<uint8_t> page(256, 0xFF);
            // Data wraps within its 256-byte page: four bytes sent to 0x1FE land at 0x1FE, 0x1FF,
            // 0x100 and 0x101. Places not sent stay 0xFF, which the AND in program() leaves
            // unchanged.
            for (size_t i = 4; i < out.size() && i - 4 < 256; ++i) page[(a - base + i - 4) & 0xFF] = out[i];
            program(base, page.data(), 256);
            break;
        }
        case 0x03: {
            const uint32_t a = address();
            // Unlike a dataflash page read, this runs across pages and wraps only at the end of
            // the chip.
            for (size_t i = 0; i < in.size(); ++i) in[i] = read_byte((a + static_cast<uint32_t>(i)) % size());
            break;
        }
        default:
            break;  // reset enable, 0xE4, 0xF0 and the like
    }
    return in;
}

}  // namespace simcard
