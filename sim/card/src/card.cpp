/*
 * Models a PCI sound card as its driver sees it: configuration space, register windows, DMA into
 * the machine's physical memory and an interrupt pin. A 32-bit register access is offered to the
 * special handlers first, such as those for the serial chips and MIDI, and falls through to plain
 * window memory when none claims it. lock_ guards the card's state, while pin_lock_ keeps pin
 * changes in order; where both are needed pin_lock_ comes first, and the pin callback runs with
 * lock_ released. Block interrupts come from the machine clock through next_due_ns and fire, or
 * directly from raise_next_interrupt. Once detached, the card reads as all ones and ignores bus
 * writes.
 */
#include "simcard/card.h"

#include "dma_engine.h"
#include "midi.h"

#include <algorithm>
#include <cstring>

#include "machine/clock.h"
#include "machine/physmem.h"
#include "simcard/models.h"
#include "tavrinzx8/card_registers.h"

namespace simcard {
namespace {

constexpr uint32_t kPmCap = 0x40;
constexpr uint32_t kPcieCap = 0x58;

// Configuration space is little-endian: 0x0603 put at 0x42 stores 03 at 0x42 and 06 at 0x43.
void put16(std::array<uint8_t, 256>& c, uint32_t at, uint16_t v) {
    c[at] = static_cast<uint8_t>(v);
    c[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(std::array<uint8_t, 256>& c, uint32_t at, uint32_t v) {
    put16(c, at, static_cast<uint16_t>(v));
    put16(c, at + 2, static_cast<uint16_t>(v >> 16));
}

// Bytes that take what is written (outside the BARs).
bool writable(uint32_t at) {
    // These are the command, cache line size, latency timer, interrupt line, power state, device
    // control and link control bytes. Writes to others, such as the ids or the status word at
    // 0x06, are dropped, so the constructor's values stay.
    return at == 0x04 || at == 0x05 || at == 0x0C || at == 0x0D || at == 0x3C || at == kPmCap + 4 ||
           at == kPmCap + 5 || at == kPcieCap + 8 || at == kPcieCap + 9 || at == kPcieCap + 0x10 ||
           at == kPcieCap + 0x11;
}

// A capacity of 0 would make log_write index an empty vector and take a remainder by zero, so the
// ring holds at least one write.
CardConfig with_log(CardConfig c) {
    c.write_log_capacity = std::max<size_t>(c.write_log_capacity, 1);
    return c;
}

}  // namespace

// A negative revision keeps the default: the model's own, or 0x01 with a single BAR for an unknown
// device id. Any other revision is cut to its low 8 bits.
CardConfig CardConfig::for_model(uint16_t device_id, int revision) {
    CardConfig c;
    c.device_id = device_id;
    if (auto m = model_by_device(device_id)) {
        c.revision = m->revision;
        c.bars = m->bars;
    } else {
        c.revision = 0x01;
        c.bars = 1;
    }
    if (revision >= 0) c.revision = static_cast<uint8_t>(revision);
    return c;
}

// Without a second BAR window1_ stays empty, so an access must pass the BAR check before it
// touches a window. An input FIFO depth of 0 means the common MIDI FIFO depth.
Card::Card(const CardConfig& config)
    : config_(with_log(config)),
      window0_(kWindow0Size / 4),
      window1_(config.bars > 1 ? kWindow1Size / 4 : 0),
      serial_(SerialChips::family_of(config.device_id), SerialChips::aes_ports_of(config.device_id)),
      dma_(std::make_unique<DmaEngine>(config.device_id)),
      midi_(std::make_unique<MidiPorts>(config.midi_fifo_depth, config.midi_input_fifo_depth ? config.midi_input_fifo_depth : config.midi_fifo_depth, config.midi_bytes_per_second, config.midi_loopback)) {
    // Reserves at most 1024 entries up front; a larger log grows as writes arrive.
    writes_.reserve(std::min<size_t>(config_.write_log_capacity, 1024));
    auto& c = config_space_;
    put16(c, 0x00, config.vendor_id);
    put16(c, 0x02, config.device_id);
    put16(c, 0x06, 0x0010);  // capabilities list
    c[0x08] = config.revision;
    c[0x09] = 0x00;  // programming interface
    c[0x0A] = 0x01;  // audio
    c[0x0B] = 0x04;  // multimedia
    c[0x0E] = 0x00;  // type 0 header
    put16(c, 0x2C, config.subsystem_vendor_id);
    put16(c, 0x2E, config.subsystem_id);
    // The capability list runs from here to 0x40, then to 0x58, where a next pointer of 0 ends it.
    // A new capability must be linked into this chain to be found.
    c[0x34] = kPmCap;
    c[0x3D] = 0x01;  // INTA
    // Power management: version 3, D1/D2 supported; D0.
    c[kPmCap] = 0x01;
    c[kPmCap + 1] = kPcieCap;
    put16(c, kPmCap + 2, 0x0603);
    // PCI Express v2 endpoint: 256-byte payload, x1 at 2.5 GT/s, link up.
    c[kPcieCap] = 0x10;
    c[kPcieCap + 1] = 0x00;
    put16(c, kPcieCap + 2, 0x0002);
    put32(c, kPcieCap + 4, 0x00008001);
    put16(c, kPcieCap + 8, 0x2810);
    put32(c, kPcieCap + 0x0C, 0x00036C11);
    put16(c, kPcieCap + 0x10, 0x0003);
    put16(c, kPcieCap + 0x12, 0x1011);
    window0_[kFpgaBuildOffset / 4] = config.fpga_build;
    // No lock is needed yet, as no other thread can know the card during construction.
    fpga_power_on_locked();
    dma_->drop_blocks = config.block_interrupts_dropped;
}

Card::~Card() {
    bool added;
    {
        std::lock_guard g(lock_);
        added = alarm_added_;
    }
    // Called without lock_, because the clock calls back into next_due_ns and fire, which take it.
    if (added) machine::clock().remove_alarm_source(this);
    if (clocks_.sync_bus) clocks_.sync_bus->leave(this);
}

uint64_t Card::bar_size(unsigned bar) const {
    if (bar >= config_.bars) return 0;
    return bar == 0 ? kWindow0Size : kWindow1Size;
}

// The caller gets the raw window and can touch it without lock_, which is why the 32-bit accesses
// here are atomic: each word is seen whole.
void* Card::bar_memory(unsigned bar) {
    if (bar >= config_.bars) return nullptr;
    return window(bar).data();
}

void Card::config_read(uint32_t offset, void* buffer, uint32_t length) {
    std::lock_guard g(lock_);
    // The result is not used: configuration space answers even while register reads return all
    // ones.
    fpga_held_locked();
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < length; ++i) {
        const uint32_t at = offset + i;
        out[i] = (detached_ || at >= config_space_.size()) ? 0xFF : config_space_[at];
    }
}

// BARs are sized by writing all ones and reading back: with a 64 KiB window, FF in all four bytes
// reads as 0xFFFF0000. The mask works only for window sizes that are powers of two. bar_address_
// keeps the unmasked bytes, so an address can be assembled byte by byte in any order.
void Card::config_write_byte(uint32_t at, uint8_t value) {
    if (at >= 0x10 && at < 0x18) {
        const unsigned bar = (at - 0x10) / 4;
        if (bar >= config_.bars) return;  // unimplemented BARs read 0
        const unsigned shift = 8 * ((at - 0x10) % 4);
        uint32_t address = bar_address_[bar];
        address = (address & ~(0xFFu << shift)) | (uint32_t{value} << shift);
        bar_address_[bar] = address;
        // Size-aligned address bits; bits 3..0 (32-bit memory, not prefetchable) read 0.
        const uint32_t stored = address & ~(static_cast<uint32_t>(bar_size(bar)) - 1);
        put32(config_space_, 0x10 + 4 * bar, stored);
        return;
    }
    if (writable(at)) config_space_[at] = value;
}

void Card::config_write(uint32_t offset, const void* buffer, uint32_t length) {
    std::lock_guard g(lock_);
    if (detached_) return;
    fpga_held_locked();
    const auto* in = static_cast<const uint8_t*>(buffer);
    for (uint32_t i = 0; i < length && offset + i < config_space_.size(); ++i) config_write_byte(offset + i, in[i]);
}

uint32_t Card::mmio_read(unsigned bar, uint64_t offset, unsigned size) {
    // The guard lives only for this if statement, so lock_ is free again before pin_lock_ is taken
    // below. The shift sizes the all-ones answer: 0xFF for one byte, 0xFFFF for two.
    if (std::lock_guard g(lock_); fpga_held_locked()) return size == 4 ? 0xFFFFFFFFu : 0xFFFFu >> (16 - 8 * size);
    // Only a full 32-bit read acknowledges; a narrower one falls through to window memory and
    // leaves the interrupt pending.
    if (bar == 0 && offset == 0 && size == 4) {
        // The interrupt status: read and acknowledged at once.
        std::lock_guard p(pin_lock_);
        uint32_t v;
        bool release;
        {
            std::lock_guard g(lock_);
            if (detached_) return 0xFFFFFFFFu;
            // The ready bit is worked out at each read and not kept in status_, so acknowledging
            // does not clear it.
            v = status_ | (dma_ready_locked() ? zx8reg::kStatusDmaReady : 0);
            status_ = 0;
            release = interrupt_;
            interrupt_ = false;
        }
        // pin_lock_ is still held, so a concurrent fire cannot raise the pin between the clearing
        // above and this release, which would leave it low with an interrupt pending.
        if (release && pin_) pin_(false);
        return v;
    }
    std::lock_guard g(lock_);
    if (detached_ || bar >= config_.bars || offset + size > bar_size(bar)) return size == 4 ? 0xFFFFFFFFu : 0xFFFFu >> (16 - 8 * size);
    if (bar == 0 && size == 4 && offset % 4 == 0) {
        uint32_t v = 0;
        if (serial_.read_register(static_cast<uint32_t>(offset / 4), &v)) return v;
        if (clocks_read_locked(static_cast<uint32_t>(offset / 4), &v)) return v;
        if (midi_read_locked(static_cast<uint32_t>(offset / 4), &v)) return v;
        // Bit 0 tells whether the card has MIDI hardware, whatever was last written there; the
        // other bits read back as stored.
        if (offset == zx8reg::kMidiControl * 4)
            return (window0_[zx8reg::kMidiControl] & ~1u) | (config_.midi_hardware ? 1u : 0u);
    }
    const auto& w = window(bar);
    const uint32_t word = __atomic_load_n(&w[offset / 4], __ATOMIC_RELAXED);
    if (size == 4 && offset % 4 == 0) return word;
    uint32_t v = 0;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(w.data()) + offset, size);
    return v;
}

void Card::mmio_write(unsigned bar, uint64_t offset, unsigned size, uint32_t value) {
    bool alarm = false;
    // Stays null until the write passes the range check, so a refused write notifies nobody.
    std::shared_ptr<const WriteObserver> observer;
    RegisterWrite write{bar, static_cast<uint32_t>(offset), size, value, 0};
    // After the locks, on every path the write took: the DMA may run on.
    struct Notify {
        const std::shared_ptr<const WriteObserver>& o;
        const RegisterWrite& w;
        ~Notify() {
            if (o) (*o)(w);
        }
    } notify{observer, write};
    {
        std::lock_guard g(lock_);
        if (detached_ || bar >= config_.bars || offset + size > bar_size(bar)) return;
        write.uptime_ns = machine::clock().uptime_ns();
        // Logged before any handler sees it, so writes that a handler consumes are in the log too.
        log_write(write);
        observer = observer_;
        // A write claimed here or by the next two handlers returns early and never reaches window
        // memory, so reg() does not show it.
        if (fpga_write_locked(bar, offset, size, value)) return;
        if (bar == 0 && size == 4 && offset % 4 == 0 && serial_.write_register(static_cast<uint32_t>(offset / 4), value))
            return;
        if (bar == 0 && size == 4 && offset % 4 == 0 && midi_write_locked(static_cast<uint32_t>(offset / 4), value)) return;
        auto& w = window(bar);
        if (size == 4 && offset % 4 == 0) {
            // The exchange yields the old value together with storing the new one, so the DMA code
            // can tell which bits changed.
            const uint32_t previous = __atomic_exchange_n(&w[offset / 4], value, __ATOMIC_RELAXED);
            if (bar == 0) {
                dsp_written_locked(static_cast<uint32_t>(offset), value);
                clocks_write_locked(static_cast<uint32_t>(offset / 4), value);
                alarm = dma_register_written_locked(static_cast<uint32_t>(offset / 4), previous, value);
            }
        } else {
            std::memcpy(reinterpret_cast<uint8_t*>(w.data()) + offset, &value, size);
        }
    }
    if (alarm) dma_alarm_changed();
}

// A look at the stored word without side effects: reg(0, 0) acknowledges nothing, and it works on
// a detached card too. Out of range gives 0.
uint32_t Card::reg(unsigned w, uint32_t offset) const {
    std::lock_guard g(lock_);
    if (w >= config_.bars || offset + 4 > bar_size(w)) return 0;
    return __atomic_load_n(&window(w)[offset / 4], __ATOMIC_RELAXED);
}

// Stores the word only: no log entry, no observer call and no DMA or clock reaction, unlike
// mmio_write.
void Card::set_reg(unsigned w, uint32_t offset, uint32_t value) {
    std::lock_guard g(lock_);
    if (w >= config_.bars || offset + 4 > bar_size(w)) return;
    __atomic_store_n(&window(w)[offset / 4], value, __ATOMIC_RELAXED);
}

// next_ advances while the vector still fills and wraps to 0 just as it becomes full. With a
// capacity of 4, the fifth write therefore replaces slot 0, the oldest.
void Card::log_write(const RegisterWrite& w) {
    if (writes_.size() < config_.write_log_capacity) {
        writes_.push_back(w);
    } else {
        writes_[next_] = w;
    }
    next_ = (next_ + 1) % config_.write_log_capacity;
    ++count_;
}

// Writes already overwritten are skipped silently. With capacity 4 after 6 writes, first is 2 and
// next_ is 2; writes_since(3) starts at i = 1 and takes slots 3, 0 and 1, which hold writes 3, 4
// and 5.
std::vector<RegisterWrite> Card::writes_since(uint64_t count) const {
    std::lock_guard g(lock_);
    const uint64_t held = writes_.size();
    const uint64_t first = count_ - held;  // the count of the oldest write held
    const uint64_t from = std::max(count, first);
    std::vector<RegisterWrite> out;
    if (from >= count_) return out;
    out.reserve(static_cast<size_t>(count_ - from));
    // The oldest write sits at next_ once the ring is full, else at 0.
    const size_t oldest = held < config_.write_log_capacity ? 0 : next_;
    for (uint64_t i = from - first; i < held; ++i) out.push_back(writes_[(oldest + i) % held]);
    return out;
}

std::vector<RegisterWrite> Card::write_log() const { return writes_since(0); }

uint64_t Card::write_count() const {
    std::lock_guard g(lock_);
    return count_;
}

void Card::set_write_observer(WriteObserver observer) {
    std::lock_guard g(lock_);
    // Shared ownership lets mmio_write call its copy after unlocking, even if the observer is
    // replaced meanwhile. The old observer may thus still be called shortly after this returns.
    observer_ = observer ? std::make_shared<const WriteObserver>(std::move(observer)) : nullptr;
}

// The count restarts at 0, so a count taken earlier must not be passed to writes_since afterwards.
// next_ must restart with it, since push_back fills from slot 0.
void Card::clear_write_log() {
    std::lock_guard g(lock_);
    writes_.clear();
    next_ = 0;
    count_ = 0;
}

// The caller holds lock_. Null means no transfer at all: detached, empty, bus mastering off, an
// address range that wraps, or a byte outside live memory.
void* Card::dma_target(uint64_t physical, size_t bytes) const {
    if (detached_ || bytes == 0) return nullptr;
    uint16_t command = 0;
    std::memcpy(&command, &config_space_[0x04], 2);
    if (!(command & 0x0004)) return nullptr;  // bus mastering off
    auto& pm = machine::physical_memory();
    if (physical + bytes < physical) return nullptr;
    // Every byte in live runs (adjacent runs may be crossed: the arena is one).
    for (uint64_t at = physical, end = physical + bytes; at < end;) {
        const auto run = pm.run_containing(at);
        if (!run) return nullptr;
        // Continues at the run's end: for 0x1000 bytes from 0x1800 with a run ending at 0x2000,
        // the next run must contain 0x2000.
        at = run->physical + run->bytes;
    }
    return pm.host(physical);
}

// On failure the buffer is left untouched, so the caller must check the result.
bool Card::dma_read(uint64_t physical, void* buffer, size_t bytes) {
    std::lock_guard g(lock_);
    void* host = dma_target(physical, bytes);
    if (!host) return false;
    std::memcpy(buffer, host, bytes);
    return true;
}

bool Card::dma_write(uint64_t physical, const void* buffer, size_t bytes) {
    std::lock_guard g(lock_);
    void* host = dma_target(physical, bytes);
    if (!host) return false;
    std::memcpy(host, buffer, bytes);
    return true;
}

void Card::connect_interrupt_pin(std::function<void(bool)> pin) {
    std::lock_guard p(pin_lock_);
    bool asserted;
    {
        std::lock_guard g(lock_);
        pin_ = std::move(pin);
        // An interrupt raised before the pin was connected is remembered and passed on now,
        // otherwise it would be lost.
        asserted = interrupt_ && !detached_;
    }
    if (pin_ && asserted) pin_(true);
}

void Card::set_interrupt(bool asserted) {
    kernel::pci::PinEvent event;  // before the locks: its interrupt is serviced after them
    std::lock_guard p(pin_lock_);
    {
        std::lock_guard g(lock_);
        if (detached_) return;
        // status_ is left alone, so the driver reads whatever bits were already pending.
        interrupt_ = asserted;
    }
    if (pin_) pin_(asserted);
}

bool Card::interrupt_asserted() const {
    std::lock_guard g(lock_);
    return interrupt_;
}

// Pin calls run under pin_lock_, so once this returns none is in progress and none can follow
// until a pin is connected again.
void Card::detached() {
    std::lock_guard p(pin_lock_);
    std::lock_guard g(lock_);
    detached_ = true;
    interrupt_ = false;
    pin_ = nullptr;
}

// The pin stays empty after detached(); connect_interrupt_pin must supply a new one.
void Card::attached() {
    std::lock_guard p(pin_lock_);
    std::lock_guard g(lock_);
    detached_ = false;
}

bool Card::on_bus() const {
    std::lock_guard g(lock_);
    return !detached_;
}

std::vector<SpiTransfer> Card::spi_log() const {
    std::lock_guard g(lock_);
    return serial_.spi_log();
}

std::vector<ChipWrite> Card::chip_log() const {
    std::lock_guard g(lock_);
    return serial_.chip_log();
}

void Card::clear_serial_logs() {
    std::lock_guard g(lock_);
    serial_.clear_logs();
}

void Card::hold_spi_busy(bool busy) {
    std::lock_guard g(lock_);
    serial_.hold_spi_busy(busy);
}

void Card::hold_chip_bus_busy(bool busy) {
    std::lock_guard g(lock_);
    serial_.hold_chip_bus_busy(busy);
}

bool Card::chip_register(const std::string& chip, unsigned page, unsigned reg, unsigned* value) const {
    std::lock_guard g(lock_);
    return serial_.chip_register(chip, page, reg, value);
}

bool Card::set_chip_register(const std::string& chip, unsigned page, unsigned reg, unsigned value) {
    std::lock_guard g(lock_);
    return serial_.set_chip_register(chip, page, reg, value);
}

void Card::start_sample_clock(uint32_t rate, uint32_t block_frames, unsigned int_source) {
    bool add;
    {
        std::lock_guard g(lock_);
        // A zero rate or block size changes nothing, so a clock already running goes on.
        if (!rate || !block_frames) return;
        clock_running_ = true;
        started_sent_ = false;
        repeat_half_ = false;
        half_ = false;
        int_source_ = int_source ? 1 : 0;
        block_frames_ = block_frames;
        // Whole nanoseconds, rounded down: 480 frames at 48000 Hz give 10,000,000 ns, 64 frames at
        // 44100 Hz give 1,451,247 ns.
        period_ns_ = static_cast<int64_t>(uint64_t{block_frames} * 1'000'000'000ull / rate);
        next_due_ = machine::clock().uptime_ns() + period_ns_;
        blocks_ = 0;
        add = !alarm_added_;
        alarm_added_ = true;
    }
    // The card joins the clock's sources once and stays until destroyed; later starts only
    // announce the new deadline. Both calls run without lock_, which next_due_ns takes.
    if (add)
        machine::clock().add_alarm_source(this);
    else
        machine::clock().alarms_changed();
}

// The card stays registered with the clock but reports no deadline, and fire ignores an alarm
// already on its way.
void Card::stop_sample_clock() {
    std::lock_guard g(lock_);
    clock_running_ = false;
    next_due_ = machine::kNoDeadline;
}

void Card::repeat_next_half() {
    std::lock_guard g(lock_);
    repeat_half_ = true;
}

uint64_t Card::block_interrupts() const {
    std::lock_guard g(lock_);
    return blocks_;
}

int64_t Card::next_due_ns() {
    std::lock_guard g(lock_);
    return clock_running_ && !detached_ ? next_due_ : machine::kNoDeadline;
}

void Card::fire(int64_t now_ns) {
    kernel::pci::PinEvent event;  // before the locks: its interrupt is serviced after them
    std::lock_guard p(pin_lock_);
    {
        std::lock_guard g(lock_);
        if (!clock_running_ || detached_ || now_ns < next_due_) return;
        // A running DMA engine takes over from the plain block clock, and the pin is raised only
        // if an interrupt is pending afterwards.
        if (dma_running_locked()) {
            dma_fire_locked(now_ns);
            if (!interrupt_) return;
        } else {
            // Counted from the due time and not from now_ns, so a late alarm does not make the
            // block clock drift.
            next_due_ += period_ns_;
            next_interrupt_locked();
        }
    }
    if (pin_) pin_(true);
}

// The first interrupt after a start carries only the start bit. Block interrupts then alternate
// the half bit, set, clear, set; repeat_next_half makes one of them repeat the previous half, as
// in set, set, clear.
void Card::next_interrupt_locked() {
    if (!started_sent_) {
        started_sent_ = true;
        status_ |= zx8reg::kStatusStart;
    } else {
        if (!repeat_half_) half_ = !half_;
        repeat_half_ = false;
        ++blocks_;
        // Only this source's half bit is replaced. Other unread bits stay, so interrupts not yet
        // acknowledged merge into one status read.
        status_ = (status_ & ~(zx8reg::kStatusHalf[int_source_])) | zx8reg::kStatusBlock[int_source_] |
                  (half_ ? zx8reg::kStatusHalf[int_source_] : 0);
        // Word 35 holds the frames passed so far, modulo 2^32: with 480-frame blocks the third
        // block stores 1440.
        __atomic_store_n(&window0_[35], static_cast<uint32_t>(blocks_ * block_frames_), __ATOMIC_RELAXED);
    }
    interrupt_ = true;
}

// Takes the same sequence as fire without waiting for the clock, so the first call on a new card
// signals the start and later ones signal blocks.
void Card::raise_next_interrupt(unsigned int_source) {
    kernel::pci::PinEvent event;  // before the locks: its interrupt is serviced after them
    std::lock_guard p(pin_lock_);
    {
        std::lock_guard g(lock_);
        if (detached_) return;
        int_source_ = int_source ? 1 : 0;
        next_interrupt_locked();
    }
    if (pin_) pin_(true);
}

}  // namespace simcard
