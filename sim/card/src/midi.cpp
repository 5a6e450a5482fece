// The card's MIDI ports and the card's side of them.
#include "midi.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "machine/clock.h"
#include "simcard/card.h"
#include "simcard/machine_cards.h"
#include "tavrinzx8/card_registers.h"

namespace simcard {

namespace {

constexpr uint32_t kMidiRun = 0x80000000u;  // MIDI control: the ports run (clear: reset)

}  // namespace

// A depth of 0 becomes 1, so a FIFO can hold at least one byte. The rate becomes the time of one
// byte: 3125 bytes per second gives 320,000 ns. A rate of 0 gives 0, which advance() and send()
// take as wires that move nothing.
MidiPorts::MidiPorts(uint32_t out_depth, uint32_t in_depth, uint32_t bytes_per_second, bool loopback)
    : out_depth_(std::max<uint32_t>(out_depth, 1)),
      in_depth_(std::max<uint32_t>(in_depth, 1)),
      byte_ns_(bytes_per_second ? 1'000'000'000LL / bytes_per_second : 0),
      loopback_(loopback) {}

// Clears the FIFOs, the bytes still on the input cables and the data registers. Bytes already
// sent, and the lost and refused counts, survive.
void MidiPorts::reset() {
    for (Input& i : in_) {
        i.fifo.clear();
        i.cable.clear();
        i.data = 0;
        i.ready = false;
    }
    for (Output& o : out_) o.fifo.clear();
}

// Keeps the cable sorted by arrival time, since advance() looks only at its front. upper_bound
// places a byte after those of the same time, so equal times keep their order.
void MidiPorts::arrive(unsigned input, int64_t at_ns, uint8_t byte) {
    auto& cable = in_[input].cable;
    const auto at = std::upper_bound(cable.begin(), cable.end(), at_ns,
                                     [](int64_t t, const Arrival& a) { return t < a.at_ns; });
    cable.insert(at, Arrival{at_ns, byte});
}

// With loopback, output n feeds input n and nothing is added to sent. Otherwise, once kSentKept
// bytes are waiting, the older half is dropped, so a sender that nobody reads cannot grow the list
// without bound.
void MidiPorts::deliver(unsigned output, int64_t at_ns, uint8_t byte) {
    if (loopback_) {
        arrive(output, at_ns, byte);
        return;
    }
    auto& sent = out_[output].sent;
    if (sent.size() >= kSentKept) sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(kSentKept / 2));
    sent.push_back(byte);
}

// Catches up with the clock; there is no timer, so the calls below run it before they look at a
// FIFO. Outputs go first, so that a looped-back byte can reach its input in the same call.
void MidiPorts::advance(int64_t now_ns) {
    if (byte_ns_ == 0) return;
    for (unsigned j = 0; j < kPorts; ++j) {
        Output& o = out_[j];
        while (!o.fifo.empty() && o.front_done_ns <= now_ns) {
            // The next byte is timed from when this one ended, not from now, so a late call
            // changes nothing. With 320,000 ns per byte, a front due at 1,000,000 and now at
            // 1,700,000, three queued bytes leave at 1,000,000, 1,320,000 and 1,640,000.
            const int64_t done = o.front_done_ns;
            deliver(j, done, o.fifo.front());
            o.fifo.pop_front();
            o.front_done_ns = done + byte_ns_;  // the next byte follows on the wire
        }
    }
    for (Input& i : in_) {
        while (!i.cable.empty() && i.cable.front().at_ns <= now_ns) {
            // A full FIFO keeps its old bytes and loses the arriving one, which is counted.
            if (i.fifo.size() < in_depth_)
                i.fifo.push_back(i.cable.front().byte);
            else
                ++i.lost;
            i.cable.pop_front();
        }
    }
}

// Read ready is not the same as receive available: it says that a read request has moved a byte
// into the data register, and reading that register clears it.
uint32_t MidiPorts::status() const {
    uint32_t s = 0;
    for (unsigned i = 0; i < kPorts; ++i) {
        if (!in_[i].fifo.empty()) s |= kReceiveAvailable[i];
        if (in_[i].fifo.size() >= in_depth_) s |= kInputFull[i];
        if (in_[i].ready) s |= kReadReady[i];
        if (out_[i].fifo.size() >= out_depth_) s |= kTransmitFull[i];
    }
    return s;
}

// False means the register is not one of these and the caller must handle it. While the ports are
// stopped, a read also empties them and gives 0.
bool MidiPorts::read_register(uint32_t reg, int64_t now_ns, bool running, uint32_t* value) {
    const bool status_reg = reg == kStatusRegister;
    const bool data_reg = reg >= kInputData && reg < kInputData + kPorts;
    if (!status_reg && !data_reg) return false;
    if (!running) {
        reset();
        *value = 0;
        return true;
    }
    advance(now_ns);
    if (status_reg) {
        *value = status();
    } else {
        // Only the ready flag is cleared. A second read without a new request gives the same byte
        // again.
        Input& i = in_[reg - kInputData];
        *value = i.data;
        i.ready = false;
    }
    return true;
}

// True claims the register even where the write has no effect. A stopped port drops the byte and
// clears its state.
bool MidiPorts::write_register(uint32_t reg, uint32_t value, int64_t now_ns, bool running) {
    const bool request = reg >= kReadRequest && reg < kReadRequest + kPorts;
    const bool data = reg >= kOutputData && reg < kOutputData + kPorts;
    if (!request && !data && reg != kStatusRegister && !(reg >= kInputData && reg < kInputData + kPorts)) return false;
    if (!running) {
        reset();
        return true;
    }
    advance(now_ns);
    if (request) {
        // The FIFO's front byte moves to the data register; an empty FIFO
        // answers nothing.
        Input& i = in_[reg - kReadRequest];
        if (!i.fifo.empty()) {
            i.data = i.fifo.front();
            i.fifo.pop_front();
            i.ready = true;
        }
    } else if (data) {
        Output& o = out_[reg - kOutputData];
        // Checked after advance(), so bytes whose time has passed have already made room. A
        // refused byte is counted and not queued.
        if (o.fifo.size() >= out_depth_) {
            ++o.refused;
        } else {
            // Only a byte entering an empty FIFO starts the timing; later ones are timed by
            // advance() from the byte before them.
            if (o.fifo.empty()) o.front_done_ns = now_ns + byte_ns_;
            o.fifo.push_back(static_cast<uint8_t>(value));
        }
    }
    return true;  // the status and input data registers take no write
}

// Puts bytes on the cable at the wire's rate, after any still travelling. On an empty cable at
// 320,000 ns per byte, two bytes arrive 320,000 and 640,000 ns from now. As the times only grow,
// push_back keeps the cable sorted.
void MidiPorts::send(unsigned input, const std::vector<uint8_t>& bytes, int64_t now_ns) {
    if (input >= kPorts || bytes.empty() || byte_ns_ == 0) return;
    advance(now_ns);
    Input& in = in_[input];
    int64_t at = now_ns;
    if (!in.cable.empty()) at = std::max(at, in.cable.back().at_ns);
    for (uint8_t b : bytes) {
        at += byte_ns_;
        in.cable.push_back(Arrival{at, b});
    }
}

// The swap hands the bytes over and leaves the list empty, so each is returned once.
std::vector<uint8_t> MidiPorts::take_sent(unsigned output, int64_t now_ns) {
    if (output >= kPorts) return {};
    advance(now_ns);
    std::vector<uint8_t> out;
    out.swap(out_[output].sent);
    return out;
}

// Advancing first sends the bytes already due by the old setting; those still queued follow the
// new one.
void MidiPorts::set_loopback(bool on, int64_t now_ns) {
    advance(now_ns);
    loopback_ = on;
}

// ---- the card's side ----

bool Card::midi_read_locked(uint32_t reg, uint32_t* value) {
    if (!config_.midi_hardware) return false;
    const bool running = (window0_[zx8reg::kMidiControl] & kMidiRun) != 0;
    return midi_->read_register(reg, machine::clock().uptime_ns(), running, value);
}

// The run bit is taken from window0_ at each access, so the ports learn that they were stopped at
// their next register access, not when the control word changes.
bool Card::midi_write_locked(uint32_t reg, uint32_t value) {
    if (!config_.midi_hardware) return false;
    const bool running = (window0_[zx8reg::kMidiControl] & kMidiRun) != 0;
    return midi_->write_register(reg, value, machine::clock().uptime_ns(), running);
}

void Card::midi_send(unsigned input, const std::vector<uint8_t>& bytes) {
    std::lock_guard g(lock_);
    midi_->send(input, bytes, machine::clock().uptime_ns());
}

std::vector<uint8_t> Card::midi_take_sent(unsigned output) {
    std::lock_guard g(lock_);
    return midi_->take_sent(output, machine::clock().uptime_ns());
}

// Builds new ports, so queued bytes go with the old ones; only the loopback setting is carried
// over.
void Card::set_midi_shape(uint32_t out_depth, uint32_t in_depth, uint32_t bytes_per_second) {
    std::lock_guard g(lock_);
    const bool loopback = midi_->loopback();
    midi_ = std::make_unique<MidiPorts>(out_depth, in_depth, bytes_per_second, loopback);
}

void Card::set_midi_loopback(bool on) {
    std::lock_guard g(lock_);
    midi_->set_loopback(on, machine::clock().uptime_ns());
}

uint64_t Card::midi_input_lost(unsigned input) const {
    std::lock_guard g(lock_);
    return input < MidiPorts::kPorts ? midi_->input_lost(input) : 0;
}

uint64_t Card::midi_output_refused(unsigned output) const {
    std::lock_guard g(lock_);
    return output < MidiPorts::kPorts ? midi_->output_refused(output) : 0;
}

// ---- the card option ----

namespace {

// A decimal count in [low, high], or std::invalid_argument naming the key.
uint32_t midi_count(const std::string& key, const std::string& value, uint32_t low, uint32_t high) {
    uint64_t v = 0;
    // Seven characters are enough for the largest limit used here, 1,000,000. For longer or
    // non-digit text v may hold nonsense, but ok is already false and the value is refused.
    bool ok = !value.empty() && value.size() <= 7;
    for (char c : value) {
        ok = ok && c >= '0' && c <= '9';
        v = v * 10 + uint64_t(c - '0');
    }
    if (!ok || v < low || v > high)
        throw std::invalid_argument("bad " + key + " '" + value + "' (" + std::to_string(low) + " to " +
                                    std::to_string(high) + ")");
    return uint32_t(v);
}

}  // namespace

// Returns false for a key that is not a MIDI option, and throws for a bad value of one that is.
bool set_midi_option(SlotCard& card, const std::string& key, const std::string& value) {
    // The FIFOs' depth (inputs and outputs, or the inputs alone) and the
    // wires' rate; each also gives the card its ports.
    if (key == "midi_fifo_depth" || key == "midi_input_depth" || key == "midi_rate") {
        if (key == "midi_rate")
            card.config.midi_bytes_per_second = midi_count(key, value, 0, 1000000);
        else if (key == "midi_fifo_depth")
            card.config.midi_fifo_depth = midi_count(key, value, 1, 4096);
        else
            card.config.midi_input_fifo_depth = midi_count(key, value, 1, 4096);
        card.config.midi_hardware = true;
        return true;
    }
    if (key != "midi_loopback") return false;
    bool on;
    if (value == "1" || value == "on" || value == "yes" || value == "true")
        on = true;
    else if (value == "0" || value == "off" || value == "no" || value == "false")
        on = false;
    else
        throw std::invalid_argument("bad midi_loopback '" + value + "' (on or off)");
    // Turning loopback off leaves midi_hardware as it was, so ports given by another option stay.
    card.config.midi_loopback = on;
    // A looped-back cable needs the ports.
    if (on) card.config.midi_hardware = true;
    return true;
}

}  // namespace simcard
