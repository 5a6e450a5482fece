/*
 * Turns the words of the memory window into a list of filter stages and mixer commands, then runs
 * audio through them. Writes to the tables just set a dirty flag; the next process() or
 * programmed() call compiles once, under the same mutex that guards the audio. process() then
 * takes one of two paths with equal results: run_block handles up to 16 frames per stage at a
 * time, and run_frame handles programs that read a value from the frame before. Both paths share
 * the filter histories and the peaks, which publish_meters writes into the window once per
 * metering period.
 */
#include "simdsp/card_dsp.h"

#include <algorithm>
#include <cmath>

namespace simdsp {

namespace {

constexpr std::uint32_t mixer_begin = 0x2800;
constexpr std::uint32_t iir_neg_a1 = 0x3800;
constexpr std::uint32_t iir_neg_a2 = 0x3804;
constexpr std::uint32_t iir_b1 = 0x4000;
constexpr std::uint32_t iir_b2 = 0x4004;
constexpr std::uint32_t iir_control = 0x4800;
constexpr std::uint32_t iir_b0 = 0x4804;
constexpr std::uint32_t meter_end = meter_begin + 4 * meter_words;

// A coefficient word is signed with 27 fraction bits, so 0x08000000 is 1.0 and the range is -16 up
// to just below 16.
constexpr double coefficient_scale = 1.0 / 134217728.0;  // 2^-27
// A gain is a signed 16-bit value: 0x2000 is 1.0 and 0x1000 is 0.5, with a range of -4 up to just
// below 4.
constexpr double gain_scale = 1.0 / 8192.0;             // Q2.13
constexpr double sample_scale = 1.0 / card_dsp::full_scale;
constexpr double stage_limit = 16.0;
constexpr double stored_limit = 8.0;

double coefficient(std::uint32_t w) { return static_cast<std::int32_t>(w) * coefficient_scale; }

// NaN needs its own test because clamp would pass it through, and in a filter history it would
// then persist in the feedback terms.
double saturate(double v, double limit) {
    if (std::isnan(v)) return 0.0;
    return std::clamp(v, -limit, limit);
}

// Rounds to the nearest integer, ties to even, as nearbyint does in the
// default rounding mode (valid below 2^51).
constexpr double round_magic = 6755399441055744.0;  // 1.5 * 2^52

std::int32_t to_sample(double v) {
    if (std::isnan(v)) return 0;
    const double scaled = std::clamp(v, -1.0, 1.0) * card_dsp::full_scale;
    // Adding the large constant pushes the fraction bits out of the double, and subtracting it
    // leaves the rounded integer: 2.5 gives 2 and 3.5 gives 4. The two steps must not be
    // reassociated or the rounding vanishes.
    const double s = (scaled + round_magic) - round_magic;
    // Positive full scale has no 24-bit code, so 1.0 becomes 8388607 while -1.0 stays -8388608.
    return static_cast<std::int32_t>(std::min(s, static_cast<double>(card_dsp::full_scale - 1)));
}

// Rounds down and caps at the field's maximum. A stored sum at its limit of 8.0 scales to
// 0x400000, one more than its 22 bits hold, and reads 0x3FFFFF.
std::uint32_t meter_value(double peak, double scale, std::uint32_t max) {
    const double v = std::floor(peak * scale);
    return v >= max ? max : static_cast<std::uint32_t>(v);
}

}  // namespace

// A zeroed window has no active stage and no command, so a new DSP is silent and not programmed.
// set_sample_rate also gives meter_period_ its first value.
card_dsp::card_dsp(std::uint32_t sample_rate) : memory_((window_end - window_begin) / 4, 0) {
    set_sample_rate(sample_rate);
}

bool card_dsp::read(std::uint32_t address, std::uint32_t* words, std::size_t count) const {
    // Dividing the remaining space, rather than multiplying count, keeps a huge count from
    // overflowing the check. It uses constants and arguments alone, so it can run before the lock.
    if (address % 4 || address < window_begin || address >= window_end || count > (window_end - address) / 4)
        return false;
    std::lock_guard lock(mutex_);
    std::copy_n(memory_.begin() + (address - window_begin) / 4, count, words);
    return true;
}

bool card_dsp::write(std::uint32_t address, const std::uint32_t* words, std::size_t count) {
    if (address % 4 || address < window_begin || address >= window_end || count > (window_end - address) / 4)
        return false;
    const std::uint64_t end = address + 4ull * count;
    // A range that merely touches the meter block is refused whole: two words at 0x4FFC end at
    // 0x5004 and fail, while one word ends at 0x5000 and passes.
    if (count && address < meter_end && end > meter_begin) return false;
    std::lock_guard lock(mutex_);
    std::copy_n(words, count, memory_.begin() + (address - window_begin) / 4);
    // An accepted write cannot straddle the meter block, so its start address tells whether it
    // touched the tables. Words above the meters never cause a recompile.
    if (address < meter_begin) dirty_ = true;
    return true;
}

void card_dsp::set_sample_rate(std::uint32_t rate) {
    std::lock_guard lock(mutex_);
    sample_rate_ = rate;
    // The period must be at least 1, since a zero period would give process() empty blocks and an
    // endless loop. At 48000 it is 480 frames.
    meter_period_ = std::max<std::size_t>(1, rate / 100);
    // Restarting the count keeps it below the new period, which the unsigned subtraction in
    // process() relies on. Peaks gathered so far carry over into the new period.
    meter_frames_ = 0;
}

std::uint32_t card_dsp::sample_rate() const {
    std::lock_guard lock(mutex_);
    return sample_rate_;
}

void card_dsp::set_command_count(std::size_t count) {
    std::lock_guard lock(mutex_);
    command_count_ = std::min(count, max_commands);
    dirty_ = true;
}

// Decodes both tables; the caller holds the mutex. Slots are visited in ascending order, which is
// also the order the stages run in.
void card_dsp::compile() {
    std::array<bool, slots> produced{};
    std::array<bool, slots> active{};
    stages_.clear();
    programmed_ = false;
    for (std::uint32_t s = 0; s < slots; ++s) {
        const std::uint32_t cw = word(iir_control + 8 * s);
        // Bit 30 marks the slot as active. The test word 0x70000000 sets bits 30, 29 and 28: an
        // active head that feeds mixer output 0 from input 0.
        if (!(cw & 0x40000000u)) continue;
        stage st{};
        st.slot = static_cast<std::uint8_t>(s);
        st.bypass = cw & 0x80000000u;
        st.mixer_source = cw & 0x20000000u;
        st.head = cw & 0x10000000u;
        st.mixer_output = static_cast<std::uint8_t>(cw >> 16);
        st.reg = static_cast<std::uint8_t>(cw >> 8);
        st.src = static_cast<std::uint8_t>(cw);
        st.b0 = coefficient(word(iir_b0 + 8 * s));
        st.b1 = coefficient(word(iir_b1 + 8 * s));
        st.b2 = coefficient(word(iir_b2 + 8 * s));
        st.na1 = coefficient(word(iir_neg_a1 + 8 * s));
        st.na2 = coefficient(word(iir_neg_a2 + 8 * s));
        stages_.push_back(st);
        produced[st.reg] = true;
        active[s] = true;
    }
    for (std::size_t i = 0; i < slots; ++i) {
        // A register that no stage writes must read as silence, not as the last value of a removed
        // stage. Likewise an inactive slot loses its history, while active slots keep theirs, so a
        // coefficient change does not restart the filter.
        if (!produced[i]) reg_[i] = chain_in_[i] = 0;
        if (!active[i]) history_[i] = {};
    }
    mix_post_.fill(0);
    mix_pre_.fill(0);
    stored_.fill(0);

    commands_.clear();
    for (std::size_t i = 0; i < command_count_; ++i) {
        const std::uint32_t w = word(mixer_begin + 4 * static_cast<std::uint32_t>(i));
        // This looks at the whole word before the skip below, so a word with a source but zero
        // gain still counts as a program.
        programmed_ |= w != 0;
        const auto op = static_cast<std::uint8_t>((w >> 16) & 3);
        const auto gain = static_cast<std::int16_t>(w & 0xFFFF);
        // Only the plain sum can be dropped at zero gain. A store with zero gain must stay,
        // because it still saves the running sum and clears it.
        if (op == 0 && gain == 0) continue;  // adds nothing
        commands_.push_back(command{op, static_cast<std::uint8_t>(w >> 25), static_cast<std::uint8_t>((w >> 18) & 0x3F),
                                    (w & 0x01000000u) != 0, gain * gain_scale});
    }
    programmed_ |= !stages_.empty();
    // Needs the finished stage and command lists, so it comes last.
    compile_blocks();
    dirty_ = false;
}

// Resolves each register, mixer source and stored sum to a pointer to its lane, so the block loops
// do no lookups. An early return leaves the lists half built, which is harmless because process()
// ignores them when blockwise_ is false.
void card_dsp::compile_blocks() {
    block_stages_.clear();
    block_commands_.clear();
    block_inputs_.clear();
    block_meters_.clear();
    block_stores_.clear();
    routed_.fill(false);
    lane_post_.fill(zero_lane_.data());
    lane_pre_.fill(zero_lane_.data());
    for (auto& l : stored_lanes_) l.fill(0);
    blockwise_ = true;

    std::array<bool, slots> produced{};
    for (const stage& st : stages_) produced[st.reg] = true;
    std::array<const double*, slots> reg{}, chain{};
    reg.fill(zero_lane_.data());
    chain.fill(zero_lane_.data());
    std::array<bool, slots> written{};
    std::array<bool, input_channels> input_used{};
    std::array<bool, mixer_outputs> metered{};
    for (const stage& st : stages_) {
        const double* x;
        const double* c;
        if (st.head) {
            if (st.src < input_channels) {
                x = in_lanes_[st.src].data();
                if (!input_used[st.src]) block_inputs_.push_back(st.src);
                input_used[st.src] = true;
            } else {
                x = zero_lane_.data();
            }
            // The head's raw input travels along the cascade beside the filtered signal, and
            // becomes the pre-EQ source and meter.
            c = x;
        } else {
            // If slot 3 reads register 5 and slot 5 is the first to write it, slot 3 needs the
            // value of the previous frame, which a lane processed as a whole cannot supply. A
            // stage reading its own register is the same case.
            if (produced[st.src] && !written[st.src]) {
                blockwise_ = false;  // reads the frame before: frame by frame
                return;
            }
            x = reg[st.src];
            c = chain[st.src];
        }
        const double* y = x;
        if (st.bypass) {
            history_[st.slot] = {};
        } else {
            // Lanes belong to slots, not registers, so a later stage that rewrites a register
            // leaves the samples of earlier readers intact.
            double* own = stage_lanes_[st.slot].data();
            block_stages_.push_back({x, own, &history_[st.slot], st.b0, st.b1, st.b2, st.na1, st.na2});
            y = own;
        }
        reg[st.reg] = y;
        chain[st.reg] = c;
        written[st.reg] = true;
        if (st.mixer_source && st.mixer_output < mixer_outputs) {
            // When several stages name the same mixer output, the last one wins, as in run_frame;
            // metered keeps it from being listed twice.
            lane_post_[st.mixer_output] = y;
            lane_pre_[st.mixer_output] = c;
            if (!metered[st.mixer_output]) block_meters_.push_back(st.mixer_output);
            metered[st.mixer_output] = true;
        }
    }

    std::array<bool, stored_sums> has_store{}, stored_yet{};
    for (const command& c : commands_)
        if (c.op == 3 && c.index < stored_sums) has_store[c.index] = true;
    for (const command& c : commands_) {
        block_command b{c.op, zero_lane_.data(), nullptr, c.gain};
        // For a stored-sum route src names a sum instead of a mixer output, so it is resolved in
        // its own case below.
        if (c.op != 2 && c.src < mixer_outputs) b.src = c.pre_eq ? lane_pre_[c.src] : lane_post_[c.src];
        switch (c.op) {
        case 3:
            // The index field reaches 63 but there are 32 sums. A store beyond them keeps a null
            // target and still clears the running sum.
            if (c.index < stored_sums) {
                b.dst = stored_lanes_[c.index].data();
                if (!stored_yet[c.index]) block_stores_.push_back(c.index);
                stored_yet[c.index] = true;
            }
            break;
        case 1:
            b.dst = out_lanes_[c.index].data();
            routed_[c.index] = true;
            break;
        case 2:
            if (c.src < stored_sums) {
                // A route placed ahead of the sum's first store would read the previous frame's
                // sum, so this program also runs frame by frame.
                if (has_store[c.src] && !stored_yet[c.src]) {
                    blockwise_ = false;  // reads the frame before: frame by frame
                    return;
                }
                b.src = stored_lanes_[c.src].data();
            }
            b.dst = out_lanes_[c.index].data();
            routed_[c.index] = true;
            break;
        default:
            break;
        }
        block_commands_.push_back(b);
    }
}

void card_dsp::run_block(std::span<const std::int32_t* const> inputs, std::span<std::int32_t* const> outputs,
                         std::size_t first, std::size_t count) {
    // A full lane gets a loop count known at compile time; shorter remainders use the runtime
    // count.
    if (count == lane_frames)
        run_lanes<lane_frames>(inputs, outputs, first, count);
    else
        run_lanes<0>(inputs, outputs, first, count);
}

template <std::size_t Fixed>
void card_dsp::run_lanes(std::span<const std::int32_t* const> inputs, std::span<std::int32_t* const> outputs,
                         std::size_t first, std::size_t frames) {
    const std::size_t count = Fixed ? Fixed : frames;
    for (std::uint8_t ch : block_inputs_) {
        double* l = in_lanes_[ch].data();
        const std::int32_t* from = ch < inputs.size() ? inputs[ch] : nullptr;
        for (std::size_t f = 0; f < count; ++f) l[f] = from ? from[first + f] * sample_scale : 0.0;
    }
    for (const block_stage& st : block_stages_) {
        // The history is worked on in a local copy and written back after the loop, so the next
        // block continues where this one ended.
        history h = *st.h;
        for (std::size_t f = 0; f < count; ++f) {
            const double x = st.x[f];
            const double y = saturate(st.b0 * x + st.b1 * h.x1 + st.b2 * h.x2 + st.na1 * h.y1 + st.na2 * h.y2, stage_limit);
            h.x2 = h.x1;
            h.x1 = x;
            h.y2 = h.y1;
            h.y1 = y;
            st.y[f] = y;
        }
        *st.h = h;
    }
    for (std::size_t c = 0; c < output_channels; ++c)
        if (routed_[c]) out_lanes_[c].fill(0);
    // One running sum per frame, since each command covers the whole block before the next command
    // starts.
    lane acc{};
    for (const block_command& c : block_commands_) {
        const double g = c.gain;
        switch (c.op) {
        case 0:
            for (std::size_t f = 0; f < count; ++f) acc[f] += c.src[f] * g;
            break;
        case 3:
            for (std::size_t f = 0; f < count; ++f) {
                const double v = acc[f] + c.src[f] * g;
                if (c.dst) c.dst[f] = saturate(v, stored_limit);
                acc[f] = 0;
            }
            break;
        // Both kinds of route end up here, as compile_blocks has already chosen their source and
        // target lanes.
        default:
            for (std::size_t f = 0; f < count; ++f) c.dst[f] += c.src[f] * g;
            break;
        }
    }
    for (std::size_t c = 0; c < outputs.size() && c < output_channels; ++c) {
        std::int32_t* to = outputs[c];
        if (!to) continue;
        // An output without a route is written as silence, so the caller's buffer never keeps old
        // samples.
        if (!routed_[c]) {
            std::fill(to + first, to + first + count, 0);
            continue;
        }
        const double* from = out_lanes_[c].data();
        for (std::size_t f = 0; f < count; ++f) {
            // Finite here: sources saturate and gains are bounded.
            const double scaled = std::clamp(from[f], -1.0, 1.0) * full_scale;
            const double r = (scaled + round_magic) - round_magic;
            to[first + f] = static_cast<std::int32_t>(std::min(r, static_cast<double>(full_scale - 1)));
        }
    }
    for (std::uint8_t k : block_meters_) {
        double pre = peak_pre_[k], post = peak_post_[k];
        for (std::size_t f = 0; f < count; ++f) {
            pre = std::max(pre, std::fabs(lane_pre_[k][f]));
            post = std::max(post, std::fabs(lane_post_[k][f]));
        }
        peak_pre_[k] = pre;
        peak_post_[k] = post;
    }
    for (std::uint8_t n : block_stores_) {
        double p = peak_sum_[n];
        for (std::size_t f = 0; f < count; ++f) p = std::max(p, std::fabs(stored_lanes_[n][f]));
        peak_sum_[n] = p;
    }
    meter_frames_ += count;
    if (meter_frames_ >= meter_period_) publish_meters();
}

bool card_dsp::programmed() {
    std::lock_guard lock(mutex_);
    if (dirty_) compile();
    return programmed_;
}

bool card_dsp::take_meters(std::uint32_t* words) {
    std::lock_guard lock(mutex_);
    // The flag marks a completed period and does not compare values. If several periods passed,
    // the caller gets just the latest one.
    if (!meters_new_) return false;
    std::copy_n(memory_.begin() + (meter_begin - window_begin) / 4, meter_words, words);
    meters_new_ = false;
    return true;
}

// Runs one frame through the same arithmetic as run_lanes, but with registers and sums that
// persist between frames.
void card_dsp::run_frame(std::span<const std::int32_t* const> inputs, std::span<std::int32_t* const> outputs,
                         std::size_t frame) {
    for (const stage& st : stages_) {
        double x, chain_in;
        if (st.head) {
            x = st.src < inputs.size() && inputs[st.src] ? inputs[st.src][frame] * sample_scale : 0.0;
            chain_in = x;
        } else {
            // When the writing stage has a higher slot, this still holds the previous frame's
            // output, giving a feedback path one frame long.
            x = reg_[st.src];
            chain_in = chain_in_[st.src];
        }
        history& h = history_[st.slot];
        double y;
        if (st.bypass) {
            y = x;
            h = {};
        } else {
            y = saturate(st.b0 * x + st.b1 * h.x1 + st.b2 * h.x2 + st.na1 * h.y1 + st.na2 * h.y2, stage_limit);
            h.x2 = h.x1;
            h.x1 = x;
            h.y2 = h.y1;
            h.y1 = y;
        }
        reg_[st.reg] = y;
        chain_in_[st.reg] = chain_in;
        if (st.mixer_source && st.mixer_output < mixer_outputs) {
            mix_post_[st.mixer_output] = y;
            mix_pre_[st.mixer_output] = chain_in;
        }
    }

    out_.fill(0);
    double acc = 0;
    auto mixer_source = [this](const command& c) {
        return c.src < mixer_outputs ? (c.pre_eq ? mix_pre_[c.src] : mix_post_[c.src]) : 0.0;
    };
    for (const command& c : commands_) {
        switch (c.op) {
        case 0:
            acc += mixer_source(c) * c.gain;
            break;
        case 3:
            acc += mixer_source(c) * c.gain;
            if (c.index < stored_sums) stored_[c.index] = saturate(acc, stored_limit);
            acc = 0;
            break;
        case 1:
            out_[c.index] += mixer_source(c) * c.gain;
            break;
        default:
            // stored_ is not cleared per frame, so a route ahead of the store picks up the sum of
            // the frame before.
            out_[c.index] += (c.src < stored_sums ? stored_[c.src] : 0.0) * c.gain;
            break;
        }
    }
    for (std::size_t c = 0; c < outputs.size() && c < output_channels; ++c)
        if (outputs[c]) outputs[c][frame] = to_sample(out_[c]);

    for (std::size_t k = 0; k < mixer_outputs; ++k) {
        peak_pre_[k] = std::max(peak_pre_[k], std::fabs(mix_pre_[k]));
        peak_post_[k] = std::max(peak_post_[k], std::fabs(mix_post_[k]));
    }
    for (std::size_t n = 0; n < stored_sums; ++n) peak_sum_[n] = std::max(peak_sum_[n], std::fabs(stored_[n]));
    if (++meter_frames_ >= meter_period_) publish_meters();
}

// Writes memory_ directly, since write() refuses this block; the caller holds the mutex. A post-EQ
// peak of 1.0 and a pre-EQ peak of 0.5 give 2048 and 1024, packed as 0x08000400.
void card_dsp::publish_meters() {
    std::uint32_t* meters = &memory_[(meter_begin - window_begin) / 4];
    for (std::size_t k = 0; k < mixer_outputs; ++k)
        meters[k] = meter_value(peak_post_[k], 2048.0, 0xFFFF) << 16 | meter_value(peak_pre_[k], 2048.0, 0xFFFF);
    for (std::size_t n = 0; n < stored_sums; ++n)
        meters[mixer_outputs + n] = meter_value(peak_sum_[n], 524288.0, 0x3FFFFF);
    peak_pre_.fill(0);
    peak_post_.fill(0);
    peak_sum_.fill(0);
    meter_frames_ = 0;
    meters_new_ = true;
}

void card_dsp::process(std::span<const std::int32_t* const> inputs, std::span<std::int32_t* const> outputs,
                       std::size_t frames) {
    // Held for the whole call, so a concurrent write waits and takes effect in the next call,
    // never in the middle of a buffer.
    std::lock_guard lock(mutex_);
    if (dirty_) compile();
    if (!blockwise_) {
        for (std::size_t f = 0; f < frames; ++f) run_frame(inputs, outputs, f);
        return;
    }
    for (std::size_t f = 0; f < frames;) {
        // Ending a block at the period boundary makes meters publish on the exact frame. A period
        // of 441 frames takes 27 blocks of 16 and one of 9.
        const std::size_t n = std::min({frames - f, lane_frames, meter_period_ - meter_frames_});
        run_block(inputs, outputs, f, n);
        f += n;
    }
}

}  // namespace simdsp
