// The card's clocks: external signals, the sync bus, the internal
// oscillator, the selector and the measurement registers.
#include "simcard/clocks.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "machine/clock.h"
#include "simcard/card.h"
#include "simcard/machine_cards.h"
#include "tavrinzx8/card_registers.h"

namespace simcard {

namespace {

constexpr uint32_t kSelectorReg = 36;
constexpr uint32_t kSyncReg = 49;
constexpr uint32_t kAesSignalReg = 5;
// A measurement takes one millisecond of machine uptime. Until then clocks_read_locked() returns
// zero for it.
constexpr int64_t kMeasureNs = 1'000'000;

// The order must match ClockInput, because parsing casts the index to the enum and
// clock_input_name() indexes by it. The four AES entries stay adjacent since other code reaches
// them as aes1 plus an offset.
constexpr const char* kInputNames[kClockInputs] = {"word", "aes1", "aes2", "aes3", "aes4", "tdm"};

enum class Selected { internal, sync_bus, tdm, word, aes, none };

// What a selector code selects: the word clock's factor, the AES input.
Selected selected_by(uint32_t code, unsigned* factor, unsigned* aes) {
    *factor = 1;
    *aes = 0;
    if (code == 1) return Selected::internal;
    if (code == 2) return Selected::sync_bus;
    if (code == 0) return Selected::tdm;
    if (code >= 8 && code <= 14) {
        // Codes 8 to 11 multiply the word clock by 1, 2, 4 and 8, and 12 to 14 repeat 1, 2 and 4.
        // Code 10 on a 48000 Hz word clock therefore runs the card at 192000 Hz.
        static constexpr unsigned kFactor[7] = {1, 2, 4, 8, 1, 2, 4};
        *factor = kFactor[code - 8];
        return Selected::word;
    }
    if (code >= 4 && code <= 7) {
        *aes = code - 4;
        return Selected::aes;
    }
    // A second range for the same four inputs: code 18 gives index 2, aes3, just as code 6 does.
    if (code >= 16 && code <= 19) {
        *aes = code - 16;
        return Selected::aes;
    }
    // Codes 3, 15 and 20 to 31 end here, and sample_clock_locked() then falls back to the last
    // clock.
    return Selected::none;
}

unsigned index_of(ClockInput input) { return static_cast<unsigned>(input); }

// Style 0 reports the rate itself in steps of 500/256 Hz, so 48000 Hz becomes 24576. Style 1
// reports the period in ticks of 1.28 GHz less one, so 48000 Hz becomes 26666. The rate must be
// above zero for the division; the caller passes only rates of at least 1.
uint32_t encode(unsigned style, double rate) {
    if (style == 0) {
        const double v = std::round(rate * 256.0 / 500.0);
        // The limit comes before the cast, so a rate too high for the field saturates instead of
        // wrapping to a small value.
        return zx8reg::kMeasureDone | (static_cast<uint32_t>(std::min(v, double{zx8reg::kMeasureValue})) & zx8reg::kMeasureValue);
    }
    const double raw = std::round(1'280'000'000.0 / rate) - 1;
    // A very slow rate gives a period beyond the field and is held at its maximum.
    return zx8reg::kMeasureDone | static_cast<uint32_t>(std::clamp(raw, 0.0, double{zx8reg::kMeasureValue}));
}

}  // namespace

// The match is exact and case-sensitive. On a null or unknown name the result is false and *input
// keeps its old value.
bool parse_clock_input(const char* text, ClockInput* input) {
    if (!text) return false;
    for (unsigned i = 0; i < kClockInputs; ++i)
        if (std::strcmp(text, kInputNames[i]) == 0) {
            *input = static_cast<ClockInput>(i);
            return true;
        }
    return false;
}

const char* clock_input_name(ClockInput input) {
    const unsigned i = index_of(input);
    return i < kClockInputs ? kInputNames[i] : "?";
}

// ---------------------------------------------------------------- sync bus

void SyncBus::join(Card* card) {
    // Cards call the bus while holding their own lock, so the order is card first, bus second. The
    // bus must not call back into a card; it only stores and compares the pointers.
    std::lock_guard g(lock_);
    if (std::find(cards_.begin(), cards_.end(), card) == cards_.end()) cards_.push_back(card);
}

void SyncBus::leave(Card* card) {
    std::lock_guard g(lock_);
    // A departing master takes its clock and its block phase with it, so followers see no signal
    // rather than stale values, and no dangling pointer stays behind.
    cards_.erase(std::remove(cards_.begin(), cards_.end(), card), cards_.end());
    if (master_ == card) master_ = nullptr;
    if (blocks_from_ == card) blocks_from_ = nullptr;
}

// The last publisher wins. A card that has been replaced as master no longer matches master_, so
// its later withdraw() has no effect on the new one.
void SyncBus::publish(const Card* master, double rate_hz, int64_t epoch_ns) {
    std::lock_guard g(lock_);
    master_ = master;
    rate_hz_ = rate_hz;
    epoch_ns_ = epoch_ns;
}

void SyncBus::withdraw(const Card* master) {
    std::lock_guard g(lock_);
    // Cards that are not master also reach this on every clock change, so without the comparison
    // they would silence the real master.
    if (master_ == master) master_ = nullptr;
}

void SyncBus::publish_blocks(const Card* master, const BlockPhase& phase) {
    std::lock_guard g(lock_);
    if (master != master_) return;
    blocks_from_ = master;
    phase_ = phase;
}

void SyncBus::end_blocks(const Card* master) {
    std::lock_guard g(lock_);
    if (blocks_from_ == master) blocks_from_ = nullptr;
}

bool SyncBus::blocks(BlockPhase* phase) const {
    std::lock_guard g(lock_);
    // After a change of master, blocks_from_ still names the old card until the new one publishes
    // a block. The comparison keeps the old phase from being paired with the new clock.
    if (!master_ || blocks_from_ != master_) return false;
    *phase = phase_;
    return true;
}

bool SyncBus::signal(double* rate_hz, int64_t* epoch_ns) const {
    std::lock_guard g(lock_);
    // On failure neither output is written, so callers must preset them.
    if (!master_ || rate_hz_ <= 0) return false;
    *rate_hz = rate_hz_;
    *epoch_ns = epoch_ns_;
    return true;
}

size_t SyncBus::size() const {
    std::lock_guard g(lock_);
    return cards_.size();
}

// ---------------------------------------------------------------- the card's side

Card::SampleClock Card::sample_clock() const {
    std::lock_guard g(lock_);
    return sample_clock_locked();
}

namespace {

// The internal oscillator: the rate register holds rate x 2^32 / 5 MHz.
double oscillator_hz(uint32_t word, double ppm) { return word * 5'000'000.0 / 4294967296.0 * (1.0 + ppm * 1e-6); }

}  // namespace

Card::SampleClock Card::sample_clock_locked() const {
    // Only the low five bits select a clock, which bounds the code to 0 to 31.
    const uint32_t code = __atomic_load_n(&window0_[kSelectorReg], __ATOMIC_RELAXED) & 31;
    const bool master = (__atomic_load_n(&window0_[kSyncReg], __ATOMIC_RELAXED) & zx8reg::kSyncMaster) != 0;
    unsigned factor = 1, aes = 0;
    Selected sel = selected_by(code, &factor, &aes);
    // A master cannot follow the bus it drives, so choosing the bus gives it its own oscillator.
    // With no bus joined there is nothing to follow.
    if (sel == Selected::sync_bus && (master || !clocks_.sync_bus)) sel = master ? Selected::internal : Selected::none;
    double rate = 0;
    int64_t epoch = 0;
    // An absent input leaves the rate at zero, which leads to the retained clock below. The epoch
    // is the moment the input was attached, and frames are counted from there.
    auto from = [&](ClockInput input, unsigned times) {
        const CardClocks::Input& in = clocks_.inputs[index_of(input)];
        if (!in.present) return;
        rate = in.signal.actual_hz() * times;
        epoch = in.epoch_ns;
    };
    switch (sel) {
        case Selected::internal:
            rate = oscillator_hz(__atomic_load_n(&window0_[zx8reg::kInternalRate], __ATOMIC_RELAXED), config_.oscillator_ppm);
            epoch = clocks_.internal_epoch_ns;
            break;
        case Selected::sync_bus:
            if (!clocks_.sync_bus->signal(&rate, &epoch)) rate = 0;
            break;
        case Selected::tdm: from(ClockInput::tdm, 1); break;
        case Selected::word: from(ClockInput::word, factor); break;
        case Selected::aes: from(static_cast<ClockInput>(index_of(ClockInput::aes1) + aes), 1); break;
        case Selected::none: break;
    }
    // Although const, this records each live clock it finds. attach_clock() depends on that side
    // effect to capture a clock just before it is cut.
    if (rate > 0) {
        clocks_.last_rate_hz = rate;
        clocks_.last_epoch_ns = epoch;
        return SampleClock{rate, epoch};
    }
    // The converters keep the last clock; a card that never had one runs
    // on its oscillator.
    if (clocks_.last_rate_hz > 0) return SampleClock{clocks_.last_rate_hz, clocks_.last_epoch_ns};
    return SampleClock{oscillator_hz(__atomic_load_n(&window0_[zx8reg::kInternalRate], __ATOMIC_RELAXED), config_.oscillator_ppm),
                       clocks_.internal_epoch_ns};
}

namespace {

// A card publishes its clock on its sync bus while it is master.
void publish(const Card* card, const std::shared_ptr<SyncBus>& bus, bool master, const Card::SampleClock& clock) {
    if (!bus) return;
    // Losing the master bit and having no rate both end in a withdrawal, so callers can run this
    // after any change without checking what changed.
    if (master && clock.rate_hz > 0)
        bus->publish(card, clock.rate_hz, clock.epoch_ns);
    else
        bus->withdraw(card);
}

}  // namespace

// Null when the card is not master or has joined no bus. The pointer is borrowed from
// clocks_.sync_bus, which join_sync_bus() can replace, so use it only while holding lock_.
SyncBus* Card::driven_bus_locked() const {
    const bool master = (__atomic_load_n(&window0_[kSyncReg], __ATOMIC_RELAXED) & zx8reg::kSyncMaster) != 0;
    return master ? clocks_.sync_bus.get() : nullptr;
}

SyncBus* Card::followed_bus_locked() const {
    const uint32_t code = __atomic_load_n(&window0_[kSelectorReg], __ATOMIC_RELAXED) & 31;
    unsigned factor = 1, aes = 0;
    // The same rule as in sample_clock_locked(): a card that drives the bus does not count as
    // following it.
    if (selected_by(code, &factor, &aes) != Selected::sync_bus || driven_bus_locked()) return nullptr;
    return clocks_.sync_bus.get();
}

// The result says whether the register belongs to the measurement unit, not whether a value is
// ready; false leaves the read to the caller.
bool Card::clocks_read_locked(uint32_t reg, uint32_t* value) const {
    if (reg != zx8reg::kMeasure[0] && reg != zx8reg::kMeasure[1]) return false;
    const unsigned style = reg == zx8reg::kMeasure[0] ? 0 : 1;
    *value = 0;
    if (!clocks_.measuring[style] || machine::clock().uptime_ns() < clocks_.measure_done_ns[style]) return true;
    // The code was fixed when the measurement started, but the rate is looked up at the time of
    // the read. A signal cut in between therefore reads as absent.
    const uint32_t code = clocks_.measure_code[style];
    double rate = 0;
    auto input = [&](ClockInput i) {
        const CardClocks::Input& in = clocks_.inputs[index_of(i)];
        if (in.present) rate = in.signal.actual_hz();
    };
    const bool master = (window0_[kSyncReg] & zx8reg::kSyncMaster) != 0;
    // The two styles number their sources differently: code 2 is the sync bus in style 0 but the
    // TDM input in style 1, and only code 3 means the same in both.
    if (code == 1 && style == 1) {
        rate = oscillator_hz(window0_[zx8reg::kInternalRate], config_.oscillator_ppm);
    } else if (code == 2 && style == 0) {
        int64_t epoch = 0;
        if (master)
            rate = sample_clock_locked().rate_hz;
        else if (clocks_.sync_bus && !clocks_.sync_bus->signal(&rate, &epoch))
            rate = 0;
    } else if (code == 2 && style == 1) {
        input(ClockInput::tdm);
    } else if (code == 3) {
        input(ClockInput::word);
    } else if (style == 0 && ((code >= 4 && code <= 7) || (code >= 8 && code <= 11))) {
        // Codes 4 to 7 and 8 to 11 name the same inputs, so 5 and 9 both measure aes2.
        input(static_cast<ClockInput>(index_of(ClockInput::aes1) + (code >= 8 ? code - 8 : code - 4)));
    }
    // With no signal the value stays zero without the done bit, which looks the same as a
    // measurement still running.
    if (rate >= 1) *value = encode(style, rate);
    return true;
}

// window0_ must already hold the new value when this is called, because the master bit and the
// sample clock are read back from it rather than taken from the argument.
void Card::clocks_write_locked(uint32_t reg, uint32_t value) {
    if (reg == zx8reg::kMeasureSelect[0] || reg == zx8reg::kMeasureSelect[1]) {
        const unsigned style = reg == zx8reg::kMeasureSelect[0] ? 0 : 1;
        clocks_.measuring[style] = true;
        clocks_.measure_code[style] = value;
        // Writing the select register again restarts the wait, even with the same code.
        clocks_.measure_done_ns[style] = machine::clock().uptime_ns() + kMeasureNs;
        return;
    }
    // A new oscillator rate starts a new frame grid. This must precede the publish below, or the
    // bus would carry the new rate with the old epoch.
    if (reg == zx8reg::kInternalRate) clocks_.internal_epoch_ns = machine::clock().uptime_ns();
    if (reg == zx8reg::kInternalRate || reg == kSelectorReg || reg == kSyncReg)
        publish(this, clocks_.sync_bus, (window0_[kSyncReg] & zx8reg::kSyncMaster) != 0, sample_clock_locked());
}

void Card::attach_clock(ClockInput input, ClockSignal signal) {
    std::lock_guard g(lock_);
    const unsigned i = index_of(input);
    if (i >= kClockInputs) return;
    sample_clock_locked();  // the converters' clock as it was (kept when this cuts it)
    CardClocks::Input& in = clocks_.inputs[i];
    // A signal with a zero rate counts as no signal, so the same path serves attaching and
    // cutting.
    in.present = signal.rate_hz > 0;
    in.signal = signal;
    in.epoch_ns = machine::clock().uptime_ns();
    // Bit 0 stands for aes1 and bit 3 for aes4, so attaching aes3 sets 0x4 and cutting it clears
    // only that bit.
    if (i >= index_of(ClockInput::aes1) && i <= index_of(ClockInput::aes4)) {
        const uint32_t bit = 1u << (i - index_of(ClockInput::aes1));
        window0_[kAesSignalReg] = in.present ? (window0_[kAesSignalReg] | bit) : (window0_[kAesSignalReg] & ~bit);
    }
    // If the selected input was just cut, this sample returns the retained clock, so a master goes
    // on publishing it instead of leaving the bus silent.
    publish(this, clocks_.sync_bus, (window0_[kSyncReg] & zx8reg::kSyncMaster) != 0, sample_clock_locked());
}

void Card::cut_clock(ClockInput input) { attach_clock(input, ClockSignal{}); }

bool Card::clock_attached(ClockInput input) const {
    std::lock_guard g(lock_);
    const unsigned i = index_of(input);
    return i < kClockInputs && clocks_.inputs[i].present;
}

void Card::join_sync_bus(std::shared_ptr<SyncBus> bus) {
    std::lock_guard g(lock_);
    // Leaving first removes any master role on the old bus. A null bus just leaves; otherwise the
    // publish at the end lets a card already set as master drive the new bus at once.
    if (clocks_.sync_bus) clocks_.sync_bus->leave(this);
    clocks_.sync_bus = std::move(bus);
    if (clocks_.sync_bus) clocks_.sync_bus->join(this);
    publish(this, clocks_.sync_bus, (window0_[kSyncReg] & zx8reg::kSyncMaster) != 0, sample_clock_locked());
}

}  // namespace simcard

// ---------------------------------------------------------------- machine options

namespace simcard {

namespace {

bool parse_double(const std::string& text, double* out) {
    if (text.empty() || text.size() > 24) return false;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use, so "12x" leaves end on the x. It also
    // accepts "inf" and "nan", which the finite check refuses.
    if (*end || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

}  // namespace

// Takes RATE or RATE:PPM, so "48000:-50" gives 48000 Hz at -50 ppm. *out is written only when the
// whole text is good.
bool parse_clock_signal(const std::string& text, ClockSignal* out) {
    const size_t colon = text.find(':');
    const std::string rate = text.substr(0, colon);
    // strtoul would accept spaces and a sign, so only digits are let through, and at most seven of
    // them, which cannot overflow.
    if (rate.empty() || rate.size() > 7 || rate.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long hz = std::strtoul(rate.c_str(), nullptr, 10);
    if (hz < 1 || hz > kMaxClockRateHz) return false;
    double ppm = 0;
    // A colon with nothing after it fails, because parse_double() refuses empty text.
    if (colon != std::string::npos && (!parse_double(text.substr(colon + 1), &ppm) || std::fabs(ppm) > kMaxClockPpm))
        return false;
    *out = ClockSignal{static_cast<uint32_t>(hz), ppm};
    return true;
}

void set_clock_option(SlotCard& card, const std::string& key, const std::string& value) {
    // The MIDI and flash handlers get the first look at every key; a key they accept goes no
    // further.
    if (set_midi_option(card, key, value) || set_flash_option(card, key, value)) return;
    ClockInput input;
    if (parse_clock_input(key.c_str(), &input)) {
        ClockSignal signal;
        if (!parse_clock_signal(value, &signal))
            throw std::invalid_argument("bad clock '" + value + "' for " + key + " (RATE[:PPM], 1 to 1000000 Hz, +-1000 ppm)");
        // Entries are appended, not replaced. An input given twice is attached twice in order, so
        // the later one holds.
        card.clocks.emplace_back(input, signal);
        return;
    }
    if (key == "oscillator_ppm") {
        double ppm = 0;
        if (!parse_double(value, &ppm) || std::fabs(ppm) > kMaxClockPpm)
            throw std::invalid_argument("bad oscillator_ppm '" + value + "' (+-1000)");
        card.config.oscillator_ppm = ppm;
        return;
    }
    if (key == "interrupts" || key == "flash_image") {
        // Both options share "on", but the opposite is "off" for interrupts and "none" for
        // flash_image. The stored flags are negative, so "on" stores false.
        const bool off = value == (key == "interrupts" ? "off" : "none");
        if (!off && value != "on")
            throw std::invalid_argument("bad " + key + " '" + value + "' (" + (key == "interrupts" ? "on, off" : "on, none") + ")");
        (key == "interrupts" ? card.config.block_interrupts_dropped : card.config.flash_without_image) = off;
        return;
    }
    if (key == "sync_bus") {
        if (value.empty() || value.size() > 64) throw std::invalid_argument("bad sync_bus name '" + value + "'");
        card.sync_bus = value;
        return;
    }
    throw std::invalid_argument("unknown card option '" + key + "' (inputs, record, record_outputs, word, aes1..aes4, tdm, oscillator_ppm, sync_bus, midi_loopback, flash_erase_us, flash_program_us, interrupts, flash_image)");
}

void connect_clocks(Card& card, const SlotCard& slot, std::map<std::string, std::shared_ptr<SyncBus>>& buses) {
    // Clocks go in before the bus, so the first thing a master publishes on joining already
    // reflects them.
    for (const auto& [input, signal] : slot.clocks) card.attach_clock(input, signal);
    if (slot.sync_bus.empty()) return;
    // Slots that give the same name share one bus: the first creates it and later ones find it in
    // the map.
    auto& bus = buses[slot.sync_bus];
    if (!bus) bus = std::make_shared<SyncBus>();
    card.join_sync_bus(bus);
}

}  // namespace simcard
