// The clocks of the card model: the external signals a card's inputs see
// (word clock, AES inputs 1..4, TDM bus), the sync bus several cards share,
// the free-running internal oscillator, the clock selector and the
// rate-measurement registers.
//
//   card->attach_clock(simcard::ClockInput::word, {48000, 0});  // a word clock at 48 kHz
//   card->attach_clock(simcard::ClockInput::aes1, {96000, 20}); // 20 ppm fast
//   card->cut_clock(simcard::ClockInput::word);                  // the cable pulled
//   auto bus = std::make_shared<simcard::SyncBus>();
//   a->join_sync_bus(bus); b->join_sync_bus(bus);                // b follows a when a is master
//
// The word-clock input carries the word clock's frame rate; the card runs at
// that rate times the factor of its Super-Clock or word-clock mode (the
// selector code: 14 x4, 13 x2, 12 x1, 8 x1, 9 x2, 10 x4, 11 x8).
//
// Measurement: writing a measure code to the measure-select register of
// style A (26) or B (27) starts a count that is done 1 ms later; then the
// measure register of the style (28 or 29) reads bit 31 and the reading:
// style A rate x 256 / 500, style B 1,280,000,000 / rate - 1 (at most
// 0x3FFFF). Codes: 1 the internal oscillator (B), 2 the sync bus (A) or the
// TDM bus (B), 3 the word-clock input, 4..7 or 8..11 the AES inputs (A). A
// source without signal never becomes done.
//
// The selected source (register 36, bits 0-4: 1 internal, 2 sync bus, 0 TDM
// bus, 8..14 word clock, 4..7 or 16..19 AES inputs) gives the converters'
// clock; a selected source that loses its signal leaves the converters at
// the last rate and grid. The internal oscillator runs at the rate register
// (23) times 1 + the card's deviation (CardConfig::oscillator_ppm). A
// card with bit 2 of register 49 set is master of its sync bus; cards that
// select the sync bus take the master's rate and grid. Register 5 bit j is
// set while AES input j + 1 has a signal.
//
// Synchronous start: the bus also carries the master's DMA block phase (its
// next block's grid frame, the frames its DMA moved since it started, its
// half bit). A slave that follows the bus's clock and sets its DMA running
// with the synchronous-start bit (register 8 bit 2) set, while the master's
// DMA runs, starts on the master's next block boundary in the master's
// phase (simcard/card.h, DMA engine).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "machine/pi_mutex.h"

namespace simcard {

class Card;

enum class ClockInput { word, aes1, aes2, aes3, aes4, tdm };
inline constexpr unsigned kClockInputs = 6;

// A clock signal: its nominal rate in Hz and its deviation in ppm.
struct ClockSignal {
    uint32_t rate_hz = 0;
    double ppm = 0;
    double actual_hz() const { return rate_hz * (1.0 + ppm * 1e-6); }
};

// Cards joined by one sync-bus cable. The master (a card with bit 2 of
// its register 49 set) publishes its converters' clock on the bus; the
// others read it. The bus's lock is taken last (under a card's).
class SyncBus {
public:
    // The master's DMA block phase: on the grid of rate_hz and epoch_ns,
    // its next block moves at grid frame `grid_frame`, when its DMA has
    // moved `frames` frames since it started, and reports `half`.
    struct BlockPhase {
        double rate_hz = 0;
        int64_t epoch_ns = 0;
        uint64_t grid_frame = 0;
        uint64_t frames = 0;
        bool half = false;
    };

    void join(Card* card);
    void leave(Card* card);
    void publish(const Card* master, double rate_hz, int64_t epoch_ns);
    void withdraw(const Card* master);
    // The master's clock; false while no card drives the bus.
    bool signal(double* rate_hz, int64_t* epoch_ns) const;
    // The master's DMA phase, published by the master card (from others it
    // is ignored) as its DMA starts and at each block; ended when its DMA
    // stops. False unless the master's DMA runs.
    void publish_blocks(const Card* master, const BlockPhase& phase);
    void end_blocks(const Card* master);
    bool blocks(BlockPhase* phase) const;
    size_t size() const;

private:
    mutable machine::PiMutex lock_;  // taken by the cards' clock thread too
    std::vector<Card*> cards_;
    const Card* master_ = nullptr;
    double rate_hz_ = 0;
    int64_t epoch_ns_ = 0;
    const Card* blocks_from_ = nullptr;  // the card whose DMA phase `phase_` is
    BlockPhase phase_;
};

// A card's clock state (held by the card, under its lock).
struct CardClocks {
    struct Input {
        bool present = false;
        ClockSignal signal;
        int64_t epoch_ns = 0;  // a frame edge of the signal
    };
    Input inputs[kClockInputs];
    std::shared_ptr<SyncBus> sync_bus;
    int64_t internal_epoch_ns = 0;  // the rate register's last write
    // The measurement in progress: style, code and when it is done.
    bool measuring[2] = {false, false};
    uint32_t measure_code[2] = {0, 0};
    int64_t measure_done_ns[2] = {0, 0};
    // The converters' clock last given (kept while the selected source is cut).
    double last_rate_hz = 0;
    int64_t last_epoch_ns = 0;
};

inline constexpr uint32_t kMaxClockRateHz = 1'000'000;
inline constexpr double kMaxClockPpm = 1000;

// "RATE[:PPM]": a rate of 1 to 1000000 Hz, a deviation within +-1000 ppm.
bool parse_clock_signal(const std::string& text, ClockSignal* out);

// Parses "word", "aes1".."aes4" or "tdm"; false for anything else.
bool parse_clock_input(const char* text, ClockInput* input);
const char* clock_input_name(ClockInput input);

}  // namespace simcard
