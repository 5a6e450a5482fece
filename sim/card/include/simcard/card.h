// One card on the simulated PCI bus: a PCI function with the configuration
// space of its model, one or two memory BARs (the register windows) and a
// level-triggered interrupt pin.
//
//   auto card = std::make_shared<simcard::Card>(simcard::CardConfig::for_model(0x4780));
//   kernel::pci::plug(0, card);                  // the bus assigns BARs and a line
//   ... the driver writes registers ...
//   for (const auto& w : card->write_log()) ...  // the latest writes, in order
//   card->set_interrupt(true);                   // the pin stays asserted until cleared
//   card->dma_write(pa, bytes, n);               // bus-master access to host memory
//
// Configuration space (256 bytes, type 0 header): vendor, device and
// revision of the model, class 0x040100 (multimedia audio), the
// subsystem ids, capabilities list at 0x40 (power management) and 0x58
// (PCI Express: device caps 92, control 96, status 98, link caps 100,
// link control 104, link status 106). Writable: command, cache line size,
// latency timer, the BARs (size-aligned address bits; writing all ones
// reads back the size mask), the interrupt line, power control/status,
// device control and link control; every other byte ignores writes.
//
// Register windows: window 0 (BAR0) is 64 KB, window 1 (BAR1, only on
// models with two BARs) 16 KB, both zeroed, 32-bit registers at byte
// offsets; register 63 (offset 0xFC) of window 0 holds the FPGA build word.
// Every write through the bus is logged (window, offset, size, value,
// machine uptime) and stored; reads return what is stored. The log is a
// ring of the config's write_log_capacity latest writes (older ones fall
// out; write_count() counts them all). After the card left the bus it reads
// all ones and ignores writes.
//
// Bus mastering: the card reads and writes host memory at physical
// addresses of the machine's physical memory (machine/physmem.h), as its
// DMA engine will. An access succeeds only while the card is on the bus
// with bus mastering enabled (command bit 2) and when every byte lies in
// memory the kernel allocated and has not freed; otherwise nothing moves.
//
// Serial side (simcard/serial.h): the SPI master and the chip bus live in
// window 0's registers of tavrinzx8/card_registers.h; their logs and chip
// registers are read here.
//
// Interrupts: register 0 is the interrupt status; reading it through the
// bus returns what is pending, clears it and releases the pin. The sample
// clock (start_sample_clock) raises, on the machine clock, a start
// interrupt and then one block interrupt per block of frames at the rate,
// the half bit alternating and register 35 holding the frames played.
//
// FPGA: it loads its configuration from the flash (simcard/flash.h) at
// power-on and after a reset (writing 1 to zx8reg::kFpgaReset): the build
// word of register 63 and the PCI revision come from the flashed image; a
// flash without a valid image gives the fallback configuration (revision
// 0, build 0: the driver's firmware-update-only mode). From the reset until
// the reload (kFpgaReloadNs later on the machine clock) every register
// reads all ones and takes no write; the reset loses the PCI configuration
// (BARs, command, interrupt line and link control read their power-on
// values) and the reload clears both windows and sets the signature
// register to zx8reg::kFpgaResetSignature.
// DMA engine (dma_engine.cpp): while the buffer layout is written (block
// count, and the buffer address or the channels per slice) the status
// reads ready (0x10). Setting the running bit (register 8 bit 1) starts
// the sample clock on the card's sample_clock() (its rate and grid; the
// internal oscillator's power-on 44100 Hz while no rate is programmed):
// a start interrupt one block later, then per block of 16 frames the
// enabled output slots' words are read from host memory at the addresses
// the driver wrote, pass the pre-DSP stage (pre_dsp.h) to the outputs, the
// inputs' signals (silence, sine or ramp) pass it to the enabled input
// slots (with the loopback bit, control bit 3, the played words instead),
// register 35 holds the position within the buffer, and the block
// interrupt is raised. Outputs can be captured per channel and handed to
// a sink (a WAV recording, simcard/recorder.h).
// DSP (simdsp/card_dsp.h): on models that have one (simcard/dsp_wiring.h)
// the words written to window 0 from 0x2800 to 0x4FFF are its memory.
// Once they hold a program, each block runs through it after the pre-DSP
// stage: the converter inputs (after their gains) and the playback
// channels (after their volumes and routes) enter its inputs by the
// model's wiring, its outputs feed the output converters and the input
// slots, and its meter block reads at window 0 0x5000. A DSP without a
// program (its tables all zero, as at power-on and after the driver's
// stop) passes the pre-DSP stage's blocks on unchanged.
// Synchronous start (simcard/clocks.h): a card that follows its sync bus's
// clock and sets the running bit together with the synchronous-start bit
// (register 8 bit 2) while the bus master's DMA runs waits for the master's
// next block boundary instead: its start interrupt comes there, and its
// blocks then move at the master's boundaries with the master's half bit
// and, as position, the master's count of frames since its DMA start
// modulo its own buffer length (the master's position when the two buffers
// are equal: both positions are then equal at every grid frame; two slaves
// of one length agree whatever the master's). Without the bit, off the
// bus's clock, or with the master's DMA stopped, a card starts as above.
//
// Thread-safe: the driver, its interrupt routine and tests may access the
// card at once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel/pci.h"
#include "machine/clock.h"
#include "machine/pi_mutex.h"
#include "simcard/clocks.h"
#include "simcard/flash.h"
#include "simcard/serial.h"

namespace simcard {

struct CardConfig {
    uint16_t vendor_id = 0x1591;
    uint16_t device_id = 0x4980;
    uint8_t revision = 0x04;
    uint16_t subsystem_vendor_id = 0x1591;
    uint16_t subsystem_id = 0x0000;
    unsigned bars = 1;  // 1 or 2
    uint32_t fpga_build = 0x00000100;
    size_t write_log_capacity = 4096;  // at least 1
    bool midi_hardware = false;        // bit 0 of the MIDI control register reads 1
    // The MIDI ports (with midi_hardware): FIFO depth (each FIFO), wire rate in bytes
    // per second (31250 baud; 0: the wires stand still) and the outputs
    // cabled to the inputs.
    uint32_t midi_fifo_depth = 16;
    uint32_t midi_bytes_per_second = 3125;
    bool midi_loopback = false;
    double oscillator_ppm = 0;         // the internal oscillator's deviation (simcard/clocks.h)
    // The flash behind the FPGA: its file (empty: in memory) and kind (by
    // default a NOR flash on two-window cards, else a DataFlash). A flash
    // that starts erased gets a valid image of fpga_build and revision.
    std::string flash_file;
    std::optional<FlashChip::Kind> flash_kind;
    // Its erase step and page program durations (unset: the kind's own).
    std::optional<int64_t> flash_erase_ns, flash_program_ns;

    // The model's ids, default revision and BARs (or those of an unknown
    // device id: one BAR). revision overrides the model's when given.
    static CardConfig for_model(uint16_t device_id, int revision = -1);

    // The input FIFOs' depth when it differs from midi_fifo_depth (0: the same).
    uint32_t midi_input_fifo_depth = 0;
    // Faults from power-on: the block interrupts never come (the DMA runs),
    // and a flash that starts erased stays without an image.
    bool block_interrupts_dropped = false;
    bool flash_without_image = false;
};

class MidiPorts;

struct RegisterWrite {
    unsigned window = 0;
    uint32_t offset = 0;
    unsigned size = 4;
    uint32_t value = 0;
    int64_t uptime_ns = 0;
    bool operator==(const RegisterWrite&) const = default;
};

class Card : public kernel::pci::Function, private machine::AlarmSource {
public:
    static constexpr uint32_t kWindow0Size = 0x10000;
    static constexpr uint32_t kWindow1Size = 0x4000;
    static constexpr uint32_t kFpgaBuildOffset = 63 * 4;

    explicit Card(const CardConfig& config);
    ~Card() override;
    const CardConfig& config() const { return config_; }

    // kernel::pci::Function
    void config_read(uint32_t offset, void* buffer, uint32_t length) override;
    void config_write(uint32_t offset, const void* buffer, uint32_t length) override;
    unsigned bar_count() const override { return config_.bars; }
    uint64_t bar_size(unsigned bar) const override;
    void* bar_memory(unsigned bar) override;
    uint32_t mmio_read(unsigned bar, uint64_t offset, unsigned size) override;
    void mmio_write(unsigned bar, uint64_t offset, unsigned size, uint32_t value) override;
    void connect_interrupt_pin(std::function<void(bool)> pin) override;
    void detached() override;
    void attached() override;

    // The model's side: its registers as stored (not logged).
    uint32_t reg(unsigned window, uint32_t offset) const;
    void set_reg(unsigned window, uint32_t offset, uint32_t value);

    // The retained writes, oldest first.
    std::vector<RegisterWrite> write_log() const;
    // The retained writes made after the first `count` writes of the card
    // (a count taken from write_count() earlier).
    std::vector<RegisterWrite> writes_since(uint64_t count) const;
    // Every write the card took since it was made or the log was cleared.
    uint64_t write_count() const;
    void clear_write_log();
    // Called on the writing thread after each register write took effect,
    // outside the card's locks (the DMA runs on meanwhile): a test holds
    // the writer there, as a busy or preempted processor would. Empty: none.
    using WriteObserver = std::function<void(const RegisterWrite&)>;
    void set_write_observer(WriteObserver observer);

    // Bus-master access to host memory (see above); false when refused.
    bool dma_read(uint64_t physical, void* buffer, size_t bytes);
    bool dma_write(uint64_t physical, const void* buffer, size_t bytes);

    // The interrupt pin (level): asserted until the model deasserts it.
    void set_interrupt(bool asserted);
    bool interrupt_asserted() const;

    bool on_bus() const;

    // The serial side.
    std::vector<SpiTransfer> spi_log() const;
    std::vector<ChipWrite> chip_log() const;
    void clear_serial_logs();
    void hold_spi_busy(bool busy);
    void hold_chip_bus_busy(bool busy);
    bool chip_register(const std::string& chip, unsigned page, unsigned reg, unsigned* value) const;
    bool set_chip_register(const std::string& chip, unsigned page, unsigned reg, unsigned value);

    // The sample clock: a start interrupt one block after the call, then a
    // block interrupt every block_frames frames at rate, with the status
    // bits of "IntSource" int_source (0 or 1).
    void start_sample_clock(uint32_t rate, uint32_t block_frames, unsigned int_source);
    void stop_sample_clock();
    // Raises the sample clock's next interrupt now (start, then blocks),
    // whether the clock runs or not.
    void raise_next_interrupt(unsigned int_source);
    // The next block interrupt repeats the previous half (a lost block).
    void repeat_next_half();
    uint64_t block_interrupts() const;  // raised since the clock started

    // The converters' clock: the rate the card runs at now (its selected
    // source's; a free-running oscillator with its deviation) and the
    // machine time of a frame on its grid (cards on one sync bus share one).
    struct SampleClock {
        double rate_hz = 0;
        int64_t epoch_ns = 0;
    };
    SampleClock sample_clock() const;

    // External clocks (simcard/clocks.h): a signal at an input (replacing
    // the one there), its cut, and the sync bus the card is cabled to.
    void attach_clock(ClockInput input, ClockSignal signal);
    void cut_clock(ClockInput input);
    bool clock_attached(ClockInput input) const;
    void join_sync_bus(std::shared_ptr<SyncBus> bus);

    // The FPGA and its flash.
    static constexpr int64_t kFpgaReloadNs = 1'000'000'000;
    bool fpga_in_reset() const;
    // Runs f on the flash under the card's lock (contents, faults).
    void with_flash(const std::function<void(FlashChip&)>& f);
    // ---- DMA engine (dma_engine.cpp) ----
    struct InputSignal {
        enum Kind { silence, sine, ramp } kind = silence;
        double frequency_hz = 1000;  // sine: at half of full scale
    };
    // Input channel k (within the inputs) carries signal; set_input_signals
    // gives input k signals[k], the inputs beyond the list the last entry.
    void set_input_signal(unsigned input, InputSignal signal);
    void set_input_signals(const std::vector<InputSignal>& signals);
    // A ramp input's sample (24 bits, signed) at a frame of dma_frames(): a
    // 16-bit ramp in the upper 16 bits, starting at input x 4096.
    static int32_t ramp_sample(unsigned input, uint64_t frame);
    // Output channel capture: the frame count now (capture of the channel
    // begins), and the samples (24 bits, signed) the channel carried since
    // a mark (at most the last 4 Mi frames are kept).
    uint64_t output_mark(unsigned channel);
    std::vector<int32_t> output_since(unsigned channel, uint64_t mark) const;
    // Frames the DMA moved since the card was made (captures and the
    // inputs' signals count in these).
    uint64_t dma_frames() const;
    bool dma_running() const;
    // Per output pair k (output slots 2k and 2k+1), since the card was
    // made: the blocks that played, word for word, what the pair played at
    // the same place of the buffer a pass before, silence aside — audio no
    // refill of the driver reached (a stream's underrun, an ASIO client
    // late for its half). Empty before the first block.
    std::vector<uint64_t> replayed_blocks() const;
    // Where a block lies on the card's sample-clock grid (sample_clock()):
    // the grid's rate and epoch and the grid frame of the block's first
    // sample. Cards on one sync bus share the grid: equal places are one
    // instant.
    struct GridPlace {
        double rate_hz = 0;
        int64_t epoch_ns = 0;
        uint64_t frame = 0;
    };
    // Every block's output samples, channel-major (channels x frames), and
    // its place on the grid; called on the machine clock's alarm thread.
    using OutputSink = std::function<void(const int32_t* samples, unsigned channels, unsigned frames, const GridPlace& at)>;
    void set_output_sink(OutputSink sink);
    // Faults: the engine never reports ready; block interrupts are not
    // raised (the DMA still runs).
    void hold_dma_not_ready(bool held);
    void drop_block_interrupts(bool dropped);
    // ---- MIDI ports (midi.cpp) ----
    // With midi_hardware, while bit 31 of the MIDI control word is set:
    // register 40 the status (input i: 1 << 3i receive data available,
    // 2 << 3i FIFO full, 4 << 3i read data ready; output j: 64 << j
    // transmit full), 41 + i the input data (reading it clears read data
    // ready), 52 + i the read request (any write moves the FIFO's front
    // byte to the data register and sets read data ready), 54 + j the
    // output data (a write queues its low byte unless the FIFO is full).
    // Outputs drain and inputs fill at the wire rate on the machine clock;
    // a byte arriving at a full input FIFO is lost. With the bit clear the
    // ports are in reset: FIFOs and cables empty, registers read 0.
    // Bytes on input i's cable (after what is on it already):
    void midi_send(unsigned input, const std::vector<uint8_t>& bytes);
    // What output j sent since the last take (none while looped back).
    std::vector<uint8_t> midi_take_sent(unsigned output);
    void set_midi_loopback(bool on);  // output j's cable into input j
    // Other FIFO depths and wire rate (a test's slow port); the FIFOs and
    // cables start empty.
    void set_midi_shape(uint32_t out_depth, uint32_t in_depth, uint32_t bytes_per_second);
    uint64_t midi_input_lost(unsigned input) const;
    uint64_t midi_output_refused(unsigned output) const;

private:
    // The FPGA (fpga.cpp), under lock_.
    void fpga_power_on_locked();
    void fpga_load_locked();
    bool fpga_held_locked();  // in reset (reloads once the time has come)
    bool fpga_write_locked(unsigned bar, uint64_t offset, unsigned size, uint32_t value);
    // machine::AlarmSource: the sample clock.
    int64_t next_due_ns() override;
    void fire(int64_t now_ns) override;
    void next_interrupt_locked();  // under lock_
    SampleClock sample_clock_locked() const;  // under lock_
    // The clock registers' side (clocks.cpp), under lock_: true when the
    // register is the clocks' to answer.
    bool clocks_read_locked(uint32_t reg, uint32_t* value) const;
    void clocks_write_locked(uint32_t reg, uint32_t value);
    // The sync bus the card drives as its master, and the one whose clock
    // it follows (it selects the bus and is not master); null for none.
    SyncBus* driven_bus_locked() const;
    SyncBus* followed_bus_locked() const;

    std::vector<uint32_t>& window(unsigned w) { return w == 0 ? window0_ : window1_; }
    const std::vector<uint32_t>& window(unsigned w) const { return w == 0 ? window0_ : window1_; }
    void config_write_byte(uint32_t offset, uint8_t value);

    const CardConfig config_;
    // Shared with the sample clock's real-time thread: priority-inheriting.
    machine::PiMutex pin_lock_;  // before lock_: pin changes reach the line in order
    mutable machine::PiMutex lock_;
    std::array<uint8_t, 256> config_space_{};
    std::array<uint32_t, 2> bar_address_{};
    std::vector<uint32_t> window0_;
    std::vector<uint32_t> window1_;
    void log_write(const RegisterWrite& w);  // under lock_
    void* dma_target(uint64_t physical, size_t bytes) const;  // under lock_

    std::vector<RegisterWrite> writes_;  // the ring
    size_t next_ = 0;                    // where the next write goes
    uint64_t count_ = 0;                 // writes since the last clear
    std::shared_ptr<const WriteObserver> observer_;  // under lock_
    std::function<void(bool)> pin_;  // under pin_lock_
    bool interrupt_ = false;
    bool detached_ = false;
    SerialChips serial_;
    uint32_t status_ = 0;  // pending interrupt status (register 0)
    // Sample clock (under lock_).
    bool clock_running_ = false;
    bool alarm_added_ = false;
    bool started_sent_ = false;
    bool repeat_half_ = false;
    bool half_ = false;
    unsigned int_source_ = 0;
    int64_t period_ns_ = 0;
    int64_t next_due_ = machine::kNoDeadline;
    uint32_t block_frames_ = 0;
    uint64_t blocks_ = 0;
    // FPGA and flash (under lock_).
    std::unique_ptr<FlashChip> flash_;
    std::array<uint8_t, 256> config_power_on_{};
    bool fpga_in_reset_ = false;
    int64_t fpga_ready_ns_ = 0;

    // DMA engine (dma_engine.cpp), under lock_.
    struct DmaEngine;
    std::unique_ptr<DmaEngine> dma_;
    // A write of window 0's register `index`: TRUE when the alarm's due
    // time moved (to be told to the clock once lock_ is released).
    bool dma_register_written_locked(uint32_t index, uint32_t previous, uint32_t value);
    bool dma_ready_locked() const;
    bool dma_running_locked() const;
    void dma_fire_locked(int64_t now_ns);  // the start or the next block, then the phase published
    void dma_block_locked(int64_t now_ns);  // the start or the next block
    // A sync-bus master's DMA phase to its bus (SyncBus::BlockPhase).
    void dma_publish_locked();
    // The running bit set with the synchronous-start bit on a card that
    // follows a bus whose master's DMA runs: the start in the master's
    // phase. False (nothing changed) otherwise.
    bool dma_sync_start_locked(int64_t now_ns);
    void dma_alarm_changed();
    // The DSP (dma_engine.cpp), under lock_: a word written into window 0
    // (DSP memory from 0x2800 to 0x4FFF reaches the DSP), and its memory
    // cleared with the FPGA's reload.
    void dsp_written_locked(uint32_t offset, uint32_t value);
    void dsp_power_on_locked();
    // Clocks (under lock_; the converters' last clock is kept by reads).
    mutable CardClocks clocks_;
    // MIDI ports (midi.cpp), under lock_: true when the register is theirs.
    std::unique_ptr<MidiPorts> midi_;
    bool midi_read_locked(uint32_t reg, uint32_t* value);
    bool midi_write_locked(uint32_t reg, uint32_t value);
};

}  // namespace simcard
