// The card's DSP: its memory window and the fixed program that the words in
// it steer. Per sample frame it runs the IIR slot table (cascaded biquad
// stages from the DSP inputs), then the mixer command table (sum inputs,
// stores and routes to the DSP outputs), and keeps the level-meter block up
// to date.
//
// Memory window (byte addresses of 32-bit little-endian words):
//   0x2800  1024 mixer command words
//   0x3800  IIR coefficients -a1, -a2 of slot s at +8*s, +8*s+4
//   0x4000  IIR coefficients b1, b2
//   0x4800  IIR control word and b0
//   0x5000  96 level-meter words (read only)
//   0x5180 .. 0x57FF  further words of the card (state block at 0x5400),
//           stored as written
//
// Samples are signed 24-bit values in 32-bit integers (full scale 2^23).
// Inside, signals are kept relative to full scale: stage outputs saturate at
// +-16, stored sums at +-8 and the outputs at full scale. Meter words hold peak magnitudes over the last completed
// metering period (sample rate / 100 frames): channel levels as unsigned
// 5.11 fixed point (bits 15..0 before the EQ chain, 31..16 after it), stored
// sums as unsigned 3.19 fixed point in bits 21..0.
//
// All members may be called from any thread; calls are serialised.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace simdsp {

inline constexpr std::uint32_t window_begin = 0x2800;
inline constexpr std::uint32_t window_end = 0x5800;
inline constexpr std::uint32_t meter_begin = 0x5000;
inline constexpr std::uint32_t meter_words = 96;

class card_dsp {
public:
    static constexpr std::size_t input_channels = 64;
    static constexpr std::size_t output_channels = 64;
    static constexpr std::size_t slots = 256;
    static constexpr std::size_t mixer_outputs = 64;
    static constexpr std::size_t stored_sums = 32;
    static constexpr std::size_t max_commands = 1024;
    static constexpr std::int32_t full_scale = 1 << 23;

    explicit card_dsp(std::uint32_t sample_rate = 48000);

    // Word access at DSP byte addresses. A request that is misaligned, leaves
    // the window, or writes into the meter block does nothing and fails.
    bool read(std::uint32_t address, std::uint32_t* words, std::size_t count) const;
    bool write(std::uint32_t address, const std::uint32_t* words, std::size_t count);

    // The metering period follows the rate.
    void set_sample_rate(std::uint32_t rate);
    std::uint32_t sample_rate() const;
    // How many command words the program runs (the DSP type of the clock
    // mode: 1024, 512 or 256); words beyond are not run.
    void set_command_count(std::size_t count);

    // Whether the tables hold a program: an IIR stage (control word bit 30)
    // or a non-zero word among the commands run. A card passes its audio
    // around a DSP without one.
    bool programmed();
    // The meter block when it changed since the last take (false: nothing
    // new, words untouched).
    bool take_meters(std::uint32_t* words);

    // Runs `frames` sample frames. inputs[c] holds the frames of DSP input
    // channel c (missing or null channels are silent); outputs[c], where
    // present and not null, receives those of DSP output channel c.
    void process(std::span<const std::int32_t* const> inputs, std::span<std::int32_t* const> outputs,
                 std::size_t frames);

private:
    struct stage {
        std::uint8_t slot;  // table position (its filter state)
        std::uint8_t reg;   // register the stage writes: its own number
        std::uint8_t src;   // input channel (head) or register read
        bool head;
        bool bypass;
        bool mixer_source;
        std::uint8_t mixer_output;
        double b0, b1, b2, na1, na2;
    };
    struct command {
        std::uint8_t op;  // 0 sum input, 1 route IIR output, 2 route stored sum, 3 sum input and store
        std::uint8_t src;
        std::uint8_t index;
        bool pre_eq;
        double gain;
    };
    struct history {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    };

    std::uint32_t word(std::uint32_t address) const { return memory_[(address - window_begin) / 4]; }
    void compile();
    void compile_blocks();
    void publish_meters();
    void run_frame(std::span<const std::int32_t* const> inputs, std::span<std::int32_t* const> outputs,
                   std::size_t frame);
    // Frames first .. first + count (count at most `lane`, none past a
    // meter publication) run stage by stage and command by command.
    void run_block(std::span<const std::int32_t* const> inputs, std::span<std::int32_t* const> outputs,
                   std::size_t first, std::size_t count);
    // run_block with the count fixed at compile time (0: count as given).
    template <std::size_t Fixed>
    void run_lanes(std::span<const std::int32_t* const> inputs, std::span<std::int32_t* const> outputs,
                   std::size_t first, std::size_t count);

    // The block form of the program, the same frame by frame: each stage's
    // and each command's frames at once, through lanes of frames. It is
    // compiled when every cascaded stage reads a register an earlier slot
    // writes (or none does) and every route of a stored sum follows the
    // sum's store (or the sum has none); otherwise the program runs frame
    // by frame. A bypassed stage's lane is its source's.
    static constexpr std::size_t lane_frames = 16;
    using lane = std::array<double, lane_frames>;
    struct block_stage {
        const double* x;
        double* y;
        history* h;
        double b0, b1, b2, na1, na2;
    };
    struct block_command {
        std::uint8_t op;      // as command::op
        const double* src;
        double* dst;          // output or stored-sum lane; null: none
        double gain;
    };
    bool blockwise_ = false;
    std::vector<block_stage> block_stages_;
    std::vector<block_command> block_commands_;
    std::vector<std::uint8_t> block_inputs_;     // DSP inputs the heads read
    std::vector<std::uint8_t> block_meters_;     // mixer outputs some stage feeds
    std::vector<std::uint8_t> block_stores_;     // stored sums some command stores
    std::array<bool, output_channels> routed_{};
    std::array<const double*, mixer_outputs> lane_post_{};
    std::array<const double*, mixer_outputs> lane_pre_{};
    std::array<lane, input_channels> in_lanes_{};
    std::array<lane, slots> stage_lanes_{};
    std::array<lane, stored_sums> stored_lanes_{};
    std::array<lane, output_channels> out_lanes_{};
    lane zero_lane_{};

    mutable std::mutex mutex_;
    std::vector<std::uint32_t> memory_;
    std::uint32_t sample_rate_;
    std::size_t meter_period_;
    std::size_t meter_frames_ = 0;
    std::size_t command_count_ = max_commands;
    bool dirty_ = true;
    bool programmed_ = false;
    bool meters_new_ = false;

    std::vector<stage> stages_;
    std::vector<command> commands_;
    std::array<history, slots> history_{};
    std::array<double, slots> reg_{};
    std::array<double, slots> chain_in_{};
    std::array<double, mixer_outputs> mix_post_{};
    std::array<double, mixer_outputs> mix_pre_{};
    std::array<double, stored_sums> stored_{};
    std::array<double, output_channels> out_{};
    std::array<double, mixer_outputs> peak_pre_{};
    std::array<double, mixer_outputs> peak_post_{};
    std::array<double, stored_sums> peak_sum_{};
};

}  // namespace simdsp
