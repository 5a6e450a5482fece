// The card model's DMA engine: the running bit starts block interrupts at
// the card's sample clock; each block moves the enabled output slots'
// words from host memory to the outputs and the inputs' signals into the
// enabled input slots, through the pre-DSP stage and the card's DSP.
#include "dma_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "machine/clock.h"
#include "simcard/pre_dsp.h"
#include "tavrinzx8/card_registers.h"

namespace simcard {
namespace {

constexpr unsigned kBlockFrames = 16;
constexpr double kPowerOnRate = 44100;  // the internal oscillator before a rate is programmed
// The largest number of samples kept per captured channel, 4194304; beyond it the older part is
// dropped.
constexpr size_t kCaptureLimit = size_t{4} << 20;
constexpr uint32_t kBlockCount = 4;
constexpr uint32_t kBufferAddress = 1;
constexpr uint32_t kChannelsPerSlice = 44;
constexpr uint32_t kPosition = 35;
// window0_ is indexed in 32-bit words, so byte offset 0x5400 becomes word 0x1500.
constexpr uint32_t kDspTableWord = 0x5400 / 4;
constexpr unsigned kDspTableWords = 64;
constexpr uint32_t kMeterWord = simdsp::meter_begin / 4;
constexpr uint32_t kDspMemoryFirst = simdsp::window_begin;  // the words the DSP program reads
constexpr uint32_t kDspMemoryEnd = simdsp::meter_begin;
constexpr double kSineLevel = 0.5 * 8388607.0;
constexpr double kPi = 3.14159265358979323846;

// The shift drops the top byte and brings bit 23 into the sign: 0xFFFFFF becomes -1 and 0x800000
// becomes -8388608.
int32_t sign_extend24(uint32_t w) { return static_cast<int32_t>(w << 8) >> 8; }

}  // namespace

Card::DmaEngine::DmaEngine(uint16_t device_id) {
    // A device not listed keeps the defaults of the class.
    switch (device_id) {
    case 0x9320:  // all three layout bits: 1024 channels
        channels = 1024;
        multi_slice = true;
        low_slice_table = true;
        enable_in = 96;
        enable_out = 64;
        break;
    case 0x8320:
    case 0x8110:
        multi_slice = true;
        break;
    default:
        break;
    }
    // Half the channels are inputs and half outputs, and each buffer covers one half. Samples are
    // grouped by channel, 16 in a row, so channel ch starts at ch * 16; with 1024 channels a
    // buffer holds 8192 samples.
    const size_t n = size_t(channels / 2) * kBlockFrames;
    play.resize(n);
    converters.resize(n);
    outputs.resize(n);
    record.resize(n);
    words.resize(kBlockFrames);
    const DspWiring wiring = dsp_wiring(device_id);
    // Without matching wiring dsp stays null, and the block code uses the pre-DSP results
    // directly.
    if (!wiring.present || channels / 2 != DspWiring::kChannels) return;
    dsp = std::make_unique<simdsp::card_dsp>();
    dsp_outputs.assign(n, 0);
    dsp_record.assign(n, 0);
    for (unsigned ch = 0; ch < DspWiring::kChannels; ++ch) {
        // The DSP is given raw pointers into record, outputs, dsp_outputs and dsp_record, so none
        // of these vectors may be resized after this.
        const size_t at = size_t(ch) * kBlockFrames;
        if (wiring.input[ch] != DspWiring::kNone) dsp_in[size_t(wiring.input[ch])] = &record[at];
        if (wiring.output[ch] != DspWiring::kNone) dsp_out[size_t(wiring.output[ch])] = &dsp_outputs[at];
        dsp_in[DspWiring::kPlaybackBase + ch] = &outputs[at];
        dsp_out[ch] = &dsp_record[at];
    }
}

// The value rises by 256 per frame and wraps after 65536 frames. Inputs are 4096 frames apart, so
// input 1 starts at 0x100000, and input 16 repeats input 0.
int32_t Card::ramp_sample(unsigned input, uint64_t frame) {
    return sign_extend24(static_cast<uint32_t>((frame + uint64_t{input} * 4096) * 256) & 0xFFFFFF);
}

// A start needs a block count, and also the channels per slice on multi-slice cards or the buffer
// address on the others.
bool Card::dma_ready_locked() const {
    if (dma_->not_ready_held) return false;
    const auto word = [&](uint32_t i) { return __atomic_load_n(&window0_[i], __ATOMIC_RELAXED); };
    if (!word(kBlockCount)) return false;
    return dma_->multi_slice ? word(kChannelsPerSlice) != 0 : word(kBufferAddress) != 0;
}

bool Card::dma_running_locked() const { return dma_->running; }

bool Card::dma_register_written_locked(uint32_t index, uint32_t previous, uint32_t value) {
    // Only a change of the running bit matters, so writing the same state again does not restart
    // the stream. The result is true only when the engine has started.
    if (index != zx8reg::kRun || !((previous ^ value) & zx8reg::kRunRunning)) return false;
    DmaEngine& d = *dma_;
    if (!(value & zx8reg::kRunRunning)) {
        d.running = false;
        clock_running_ = false;
        next_due_ = machine::kNoDeadline;
        // Followers must not line up with a grid that has stopped, so the phase is taken off the
        // bus.
        if (clocks_.sync_bus) clocks_.sync_bus->end_blocks(this);
        return false;
    }
    if (!dma_ready_locked()) return false;  // an engine that is not ready does not start
    const SampleClock sc = sample_clock_locked();
    d.running = true;
    d.position = 0;
    std::fill(d.played_tags.begin(), d.played_tags.end(), 0);
    d.stream_frames = 0;
    d.rate = sc.rate_hz > 0 ? sc.rate_hz : kPowerOnRate;
    d.epoch_ns = sc.epoch_ns;
    clock_running_ = true;
    started_sent_ = false;
    repeat_half_ = false;
    half_ = false;
    // Source 1 is used only if one of its enable bits other than the start bit is set. The choice
    // is made here and holds until the next start.
    int_source_ = (__atomic_load_n(&window0_[zx8reg::kControl], __ATOMIC_RELAXED) & zx8reg::kIntEnable[1] & ~zx8reg::kStatusStart) ? 1 : 0;
    block_frames_ = kBlockFrames;
    blocks_ = 0;
    const int64_t now = machine::clock().uptime_ns();
    // The sync start overwrites position, stream_frames and half_, so it has to come after the
    // resets above.
    if (!((value & zx8reg::kRunSyncStart) && dma_sync_start_locked(now))) {
        // The first block boundary on the grid after one block from now.
        const double since = static_cast<double>(now - d.epoch_ns) * d.rate / 1e9;
        // At 48000 Hz and 50 frames since the epoch, 50 / 16 rounds up to 4, and one more block
        // gives frame 80. The start interrupt is thus at least one block away and less than two; a
        // time before the epoch counts as zero.
        d.grid_frame = (static_cast<uint64_t>(std::max(0.0, std::ceil(since / kBlockFrames))) + 1) * kBlockFrames;
    }
    next_due_ = d.epoch_ns + static_cast<int64_t>(static_cast<double>(d.grid_frame) * 1e9 / d.rate);
    __atomic_store_n(&window0_[kPosition], d.position, __ATOMIC_RELAXED);
    dma_publish_locked();
    return true;
}

// Lines this card's blocks up with those of the master it follows. It returns false before
// changing any state, so the caller can fall back to the card's own grid.
bool Card::dma_sync_start_locked(int64_t now_ns) {
    DmaEngine& d = *dma_;
    SyncBus* bus = followed_bus_locked();
    SyncBus::BlockPhase m;
    // The master's blocks on this card's grid only: the bus's clock.
    if (!bus || !bus->blocks(&m) || m.rate_hz != d.rate || m.epoch_ns != d.epoch_ns) return false;
    // The master's boundaries are m.grid_frame + 16 k: the start interrupt
    // comes on the first one after now, but not before the master's own
    // start interrupt (the boundary before its first block).
    const double since = static_cast<double>(now_ns - d.epoch_ns) * d.rate / 1e9;
    const double ahead = (since - static_cast<double>(m.grid_frame)) / kBlockFrames;
    // With the master's next block at frame 160 and now at 170, k is 1 and the start falls on 176.
    // With now at 100, k is held at -1 and the start falls on 144, one block before 160.
    const int64_t k = std::max<int64_t>(-1, static_cast<int64_t>(std::floor(ahead)) + 1);
    const int64_t start = static_cast<int64_t>(m.grid_frame) + k * kBlockFrames;
    if (start < 0) return false;
    d.grid_frame = static_cast<uint64_t>(start);
    // The first block, a block later, moves with the master's: its count,
    // its position (modulo this card's own buffer) and its half bit.
    const uint64_t blocks = static_cast<uint64_t>(k + 1);
    // For k = 1 the first block is two blocks after the master's published one, so 32 frames are
    // added to its count.
    d.stream_frames = m.frames + blocks * kBlockFrames;
    const uint32_t length = __atomic_load_n(&window0_[kBlockCount], __ATOMIC_RELAXED) * kBlockFrames;
    d.position = length ? static_cast<uint32_t>(d.stream_frames % length) : 0;
    // The half bit flips with every block, so an odd distance inverts the master's value and an
    // even one keeps it.
    const bool first_half = m.half != ((blocks & 1) != 0);
    half_ = !first_half;  // the block toggles it
    return true;
}

// Publishes the state of the next block, not of the one just done. It must follow any change to
// the grid, position or half bit.
void Card::dma_publish_locked() {
    SyncBus* bus = driven_bus_locked();
    if (!bus) return;
    const DmaEngine& d = *dma_;
    SyncBus::BlockPhase p;
    p.rate_hz = d.rate;
    p.epoch_ns = d.epoch_ns;
    // Before the start interrupt the first block is a block after it.
    p.grid_frame = started_sent_ ? d.grid_frame : d.grid_frame + kBlockFrames;
    p.frames = d.stream_frames;
    // The half bit the next block will report: dma_block_locked() toggles it unless repeat_half_
    // is set.
    p.half = repeat_half_ ? half_ : !half_;
    bus->publish_blocks(this, p);
}

void Card::dma_alarm_changed() {
    bool add;
    {
        // The flag is set under the lock, so two callers at once add the card only one time. The
        // clock is then called with the lock released.
        std::lock_guard g(lock_);
        add = !alarm_added_;
        alarm_added_ = true;
    }
    if (add)
        machine::clock().add_alarm_source(this);
    else
        machine::clock().alarms_changed();
}

// The publish follows even when the block returns early, as it does for the start interrupt, so
// followers see the new grid frame.
void Card::dma_fire_locked(int64_t now_ns) {
    dma_block_locked(now_ns);
    dma_publish_locked();
}

void Card::dma_block_locked(int64_t now_ns) {
    DmaEngine& d = *dma_;
    // The next block boundary; a changed rate re-anchors on the grid.
    const SampleClock sc = sample_clock_locked();
    const double rate = sc.rate_hz > 0 ? sc.rate_hz : kPowerOnRate;
    if (rate != d.rate || sc.epoch_ns != d.epoch_ns) {
        d.rate = rate;
        d.epoch_ns = sc.epoch_ns;
        // Rounding down picks the last boundary at or before now on the new grid. At 96000 Hz and
        // 105.6 frames since the new epoch that is frame 96, and the next block is due at 112.
        d.grid_frame = static_cast<uint64_t>(std::max(0.0, std::floor(static_cast<double>(now_ns - d.epoch_ns) * rate / 1e9 / kBlockFrames))) * kBlockFrames;
    }
    // Taken before the grid advances, so the sink receives the boundary this block belongs to and
    // not the next one.
    const GridPlace place{d.rate, d.epoch_ns, d.grid_frame};
    d.grid_frame += kBlockFrames;
    next_due_ = d.epoch_ns + static_cast<int64_t>(static_cast<double>(d.grid_frame) * 1e9 / d.rate);
    // A late call keeps the deadline just ahead of now but skips no grid frames, so overdue blocks
    // are caught up one by one.
    if (next_due_ <= now_ns) next_due_ = now_ns + 1;
    // The first deadline after a start only raises the start interrupt; audio moves from the next
    // one on.
    if (!started_sent_) {
        started_sent_ = true;
        status_ |= zx8reg::kStatusStart;
        interrupt_ = true;
        return;
    }
    const auto word = [&](uint32_t i) { return __atomic_load_n(&window0_[i], __ATOMIC_RELAXED); };
    const uint32_t blocks = word(kBlockCount);
    const uint32_t length = blocks * kBlockFrames;
    const uint32_t region = word(zx8reg::kRegionSize);
    const unsigned half = d.channels / 2;
    // If the driver clears these registers while running, the timer goes on but no data moves and
    // no block interrupt is raised. This also keeps length nonzero for the wrap of the position
    // below.
    if (!length || !region) return;
    const uint32_t cps = d.multi_slice ? word(kChannelsPerSlice) : d.channels;
    // The bus address of a slot's frame at the block's position.
    const auto address = [&](unsigned slot) -> uint64_t {
        uint64_t base;
        if (!d.multi_slice) {
            base = word(kBufferAddress);
        } else {
            if (!cps) return 0;
            // With 1024 channels and 128 per slice there are 8 slices, 4 in each table. Slot 700
            // is slice 5, the second entry of the second table, and channel 60 within it. An entry
            // is 8 bytes, low word first.
            const unsigned slice = slot / cps, slices = d.channels / cps, first = (slices + 1) / 2;
            const uint32_t* table = d.low_slice_table ? zx8reg::kSliceTable3000 : zx8reg::kSliceTable;
            const uint32_t at = (slice < first ? table[0] + slice * 8 : table[1] + (slice - first) * 8) / 4;
            base = word(at) | uint64_t{word(at + 1)} << 32;
        }
        return base + uint64_t{slot % cps} * region + uint64_t{d.position} * 4;
    };
    const bool loopback = word(zx8reg::kControl) & zx8reg::kControlLoopback;
    // Played words of the enabled output slots; silence elsewhere.
    const unsigned pairs = half / 2;
    const uint32_t places = length / kBlockFrames;
    // There is one tag for each pair and block place in the buffer. A new buffer length changes
    // what a place means, so the old tags are thrown away.
    if (d.tagged_length != length || d.played_tags.size() != size_t{pairs} * places) {
        d.played_tags.assign(size_t{pairs} * places, 0);
        d.tagged_length = length;
    }
    d.replayed.resize(pairs, 0);
    d.pair_tag.assign(pairs, 14695981039346656037ull);
    d.pair_sound.assign(pairs, 0);
    for (unsigned ch = 0; ch < half; ++ch) {
        int32_t* out = &d.play[size_t(ch) * kBlockFrames];
        const bool on = (word(d.enable_out + ch / 32) >> (ch % 32)) & 1;
        // Output slots follow the input slots, so channel ch is slot half + ch. A disabled slot,
        // or one with no host memory behind it, plays silence.
        void* host = on ? dma_target(address(half + ch), kBlockFrames * 4) : nullptr;
        if (!host) {
            std::fill(out, out + kBlockFrames, 0);
            continue;
        }
        std::memcpy(d.words.data(), host, kBlockFrames * 4);
        bool sound = false;
        uint64_t tag = ch / 2 < pairs ? d.pair_tag[ch / 2] : 0;
        for (unsigned f = 0; f < kBlockFrames; ++f) {
            out[f] = sign_extend24(d.words[f]);
            sound = sound || out[f] != 0;
            // The channel's parity goes into the hash above the sample bits, which tells left
            // words from right ones. Both channels of a pair feed the same tag.
            tag = (tag ^ static_cast<uint32_t>(out[f]) ^ (uint64_t{ch % 2} << 32)) * 1099511628211ull;
        }
        if (ch / 2 < pairs) {
            d.pair_tag[ch / 2] = tag;
            d.pair_sound[ch / 2] |= sound;
        }
    }
    // The same words a pass later at the same place: no refill reached it.
    const uint32_t slot_place = d.position / kBlockFrames;
    for (unsigned k = 0; k < pairs && slot_place < places; ++k) {
        // Zero is kept for silence, and setting the low bit keeps a sounding tag from being zero.
        // Repeated silence is therefore not counted as a replay.
        const uint64_t tag = d.pair_sound[k] ? d.pair_tag[k] | 1 : 0;
        uint64_t& last = d.played_tags[size_t{k} * places + slot_place];
        if (tag && last == tag) ++d.replayed[k];
        last = tag;
    }
    // The inputs' signals.
    for (unsigned ch = 0; ch < half; ++ch) {
        int32_t* in = &d.converters[size_t(ch) * kBlockFrames];
        // A list shorter than the inputs repeats its last entry, and an empty list means silence.
        const InputSignal s = d.signals.empty() ? InputSignal{} : d.signals[std::min<size_t>(ch, d.signals.size() - 1)];
        for (unsigned f = 0; f < kBlockFrames; ++f) {
            // The signals follow the total frame count, which a start does not reset, so they
            // carry on across a restart.
            const uint64_t n = d.frames + f;
            switch (s.kind) {
            case InputSignal::silence: in[f] = 0; break;
            case InputSignal::ramp: in[f] = ramp_sample(ch, n); break;
            case InputSignal::sine:
                in[f] = static_cast<int32_t>(std::lround(kSineLevel * std::sin(2 * kPi * s.frequency_hz * static_cast<double>(n) / d.rate)));
                break;
            }
        }
    }
    PreDspBlock b;
    b.table = &window0_[kDspTableWord];
    b.table_words = kDspTableWords;
    b.channels = half;
    b.frames = kBlockFrames;
    b.played = d.play.data();
    b.converters = d.converters.data();
    b.outputs = d.outputs.data();
    b.record = d.record.data();
    pre_dsp(b);
    const int32_t* played_out = d.outputs.data();
    // Loopback records the words as fetched from host memory, before the pre-DSP stage touches
    // them.
    const int32_t* recorded = loopback ? d.play.data() : d.record.data();
    if (d.dsp && d.dsp->programmed()) {
        // The rate is passed on only when it changes; dsp_power_on_locked() clears dsp_rate so
        // that a new DSP gets it again.
        if (d.dsp_rate != d.rate) {
            d.dsp_rate = d.rate;
            d.dsp->set_sample_rate(static_cast<uint32_t>(std::lround(d.rate)));
        }
        d.dsp->process(d.dsp_in, d.dsp_out, kBlockFrames);
        played_out = d.dsp_outputs.data();
        // In loopback the DSP still shapes the outputs, but the recording stays with the played
        // words.
        if (!loopback) recorded = d.dsp_record.data();
        std::array<uint32_t, simdsp::meter_words> meters;
        if (d.dsp->take_meters(meters.data()))
            for (uint32_t i = 0; i < simdsp::meter_words; ++i)
                __atomic_store_n(&window0_[kMeterWord + i], meters[i], __ATOMIC_RELAXED);
    }
    for (unsigned ch = 0; ch < half; ++ch) {
        // One enable bit per channel, 32 to a register: channel 37 is bit 5 of the second one.
        // Memory of disabled slots is left as it was.
        if (!((word(d.enable_in + ch / 32) >> (ch % 32)) & 1)) continue;
        void* host = dma_target(address(ch), kBlockFrames * 4);
        if (!host) continue;
        for (unsigned f = 0; f < kBlockFrames; ++f)
            d.words[f] = static_cast<uint32_t>(recorded[size_t(ch) * kBlockFrames + f]);
        std::memcpy(host, d.words.data(), kBlockFrames * 4);
    }
    // Captures and the sink.
    for (auto& [ch, cap] : d.captures) {
        if (ch >= half) continue;
        const int32_t* o = &played_out[size_t(ch) * kBlockFrames];
        if (cap.samples.empty()) cap.first = d.frames;
        cap.samples.insert(cap.samples.end(), o, o + kBlockFrames);
        if (cap.samples.size() > kCaptureLimit) {
            // Trimming to half the limit makes this costly erase rare. At 4194320 samples, 2097168
            // are dropped and 2097152 stay; first moves by the same amount, so marks handed out
            // earlier still point at the right frames.
            const size_t drop = cap.samples.size() - kCaptureLimit / 2;
            cap.samples.erase(cap.samples.begin(), cap.samples.begin() + static_cast<std::ptrdiff_t>(drop));
            cap.first += drop;
        }
    }
    if (d.sink) d.sink(played_out, half, kBlockFrames, place);
    d.frames += kBlockFrames;
    d.stream_frames += kBlockFrames;
    d.position = (d.position + kBlockFrames) % length;
    // The block's status and position.
    if (!repeat_half_) half_ = !half_;
    repeat_half_ = false;
    ++blocks_;
    __atomic_store_n(&window0_[kPosition], d.position, __ATOMIC_RELAXED);
    // Dropped interrupts hide only the status and the interrupt; audio, position and half bit have
    // already moved on.
    if (d.drop_blocks) return;
    // The half bit is cleared before it is set again, so the status shows this block's half and
    // not a mix with an earlier one.
    status_ = (status_ & ~zx8reg::kStatusHalf[int_source_]) | zx8reg::kStatusBlock[int_source_] |
              (half_ ? zx8reg::kStatusHalf[int_source_] : 0);
    interrupt_ = true;
}

void Card::dsp_written_locked(uint32_t offset, uint32_t value) {
    // Only writes inside the DSP's program window are passed on; other offsets, the meters among
    // them, do not reach it.
    if (dma_->dsp && offset >= kDspMemoryFirst && offset < kDspMemoryEnd) dma_->dsp->write(offset, &value, 1);
}

void Card::dsp_power_on_locked() {
    if (!dma_->dsp) return;
    // A fresh object discards everything written to the old one. The pointers in dsp_in and
    // dsp_out lead to the engine's own buffers and stay valid.
    dma_->dsp = std::make_unique<simdsp::card_dsp>();
    dma_->dsp_rate = 0;
}

void Card::set_input_signal(unsigned input, InputSignal signal) {
    std::lock_guard g(lock_);
    auto& s = dma_->signals;
    const unsigned inputs = dma_->channels / 2;
    if (input >= inputs) return;
    // Every input keeps what it carries now.
    const InputSignal last = s.empty() ? InputSignal{} : s.back();
    s.resize(inputs, last);
    s[input] = signal;
}

void Card::set_input_signals(const std::vector<InputSignal>& signals) {
    std::lock_guard g(lock_);
    dma_->signals = signals;
}

uint64_t Card::output_mark(unsigned channel) {
    std::lock_guard g(lock_);
    DmaEngine& d = *dma_;
    auto it = d.captures.find(channel);
    // The first mark on a channel starts its capture; later marks keep what is already there and
    // just return the current frame count.
    if (it == d.captures.end()) d.captures[channel] = DmaEngine::Capture{d.frames, {}};
    return d.frames;
}

std::vector<int32_t> Card::output_since(unsigned channel, uint64_t mark) const {
    std::lock_guard g(lock_);
    const DmaEngine& d = *dma_;
    auto it = d.captures.find(channel);
    if (it == d.captures.end()) return {};
    const DmaEngine::Capture& c = it->second;
    // A mark older than the trimmed capture starts at the oldest sample still held. With first at
    // 1000, 320 samples and a mark of 1100, the last 220 are returned; a mark at or past 1320
    // returns none.
    const uint64_t from = std::max(mark, c.first);
    if (from >= c.first + c.samples.size()) return {};
    return std::vector<int32_t>(c.samples.begin() + static_cast<std::ptrdiff_t>(from - c.first), c.samples.end());
}

uint64_t Card::dma_frames() const {
    std::lock_guard g(lock_);
    return dma_->frames;
}

std::vector<uint64_t> Card::replayed_blocks() const {
    std::lock_guard g(lock_);
    // Counts per channel pair that add up over the engine's life; a start clears the tags but not
    // these.
    return dma_->replayed;
}

bool Card::dma_running() const {
    std::lock_guard g(lock_);
    return dma_->running;
}

void Card::set_output_sink(OutputSink sink) {
    std::lock_guard g(lock_);
    dma_->sink = std::move(sink);
}

void Card::hold_dma_not_ready(bool held) {
    std::lock_guard g(lock_);
    // Readiness is checked only at a start, so holding it does not stop an engine that is already
    // running.
    dma_->not_ready_held = held;
}

void Card::drop_block_interrupts(bool dropped) {
    std::lock_guard g(lock_);
    dma_->drop_blocks = dropped;
}

}  // namespace simcard
