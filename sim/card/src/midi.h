// The card's MIDI ports (midi.cpp): two inputs and two outputs behind the
// MIDI status, data and read-request registers, each with a FIFO of the
// card's depth and a wire at the card's byte rate. Time is the machine
// clock's: the model catches up whenever it is touched, so it needs no
// alarm of its own. Used under the card's lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace simcard {

class MidiPorts {
public:
    static constexpr unsigned kPorts = 2;
    // Register numbers (window 0 words) and status bits.
    static constexpr uint32_t kStatusRegister = 40;
    static constexpr uint32_t kInputData = 41;    // + input
    static constexpr uint32_t kReadRequest = 52;  // + input
    static constexpr uint32_t kOutputData = 54;   // + output
    static constexpr uint32_t kReceiveAvailable[kPorts] = {0x1, 0x8};
    static constexpr uint32_t kInputFull[kPorts] = {0x2, 0x10};
    static constexpr uint32_t kReadReady[kPorts] = {0x4, 0x20};
    static constexpr uint32_t kTransmitFull[kPorts] = {0x40, 0x80};
    // Bytes kept of what left an output that is not looped back.
    static constexpr size_t kSentKept = 1 << 20;

    MidiPorts(uint32_t out_depth, uint32_t in_depth, uint32_t bytes_per_second, bool loopback);

    // The ports' registers; false for any other register. `running` is
    // false while the MIDI control word holds the ports in reset: FIFOs
    // and wires are emptied and the registers read 0 and take nothing.
    bool read_register(uint32_t reg, int64_t now_ns, bool running, uint32_t* value);
    bool write_register(uint32_t reg, uint32_t value, int64_t now_ns, bool running);

    // Bytes put on an input's cable: they arrive one per byte time after
    // what is on the cable already.
    void send(unsigned input, const std::vector<uint8_t>& bytes, int64_t now_ns);
    // What left an output since the last take (a looped-back output gives
    // its bytes to its input instead).
    std::vector<uint8_t> take_sent(unsigned output, int64_t now_ns);
    void set_loopback(bool on, int64_t now_ns);
    bool loopback() const { return loopback_; }
    // Bytes an input lost to a full FIFO; bytes an output refused when full.
    uint64_t input_lost(unsigned input) const { return in_[input].lost; }
    uint64_t output_refused(unsigned output) const { return out_[output].refused; }

private:
    struct Arrival {
        int64_t at_ns;
        uint8_t byte;
    };
    struct Input {
        std::deque<uint8_t> fifo;
        std::deque<Arrival> cable;  // by arrival time
        uint32_t data = 0;          // the data register
        bool ready = false;         // read data ready
        uint64_t lost = 0;
    };
    struct Output {
        std::deque<uint8_t> fifo;  // the front one is on the wire
        int64_t front_done_ns = 0;
        std::vector<uint8_t> sent;
        uint64_t refused = 0;
    };

    void advance(int64_t now_ns);
    void deliver(unsigned output, int64_t at_ns, uint8_t byte);
    void arrive(unsigned input, int64_t at_ns, uint8_t byte);
    void reset();
    uint32_t status() const;

    const uint32_t out_depth_;
    const uint32_t in_depth_;
    const int64_t byte_ns_;  // 0: the wires stand still
    bool loopback_;
    std::array<Input, kPorts> in_;
    std::array<Output, kPorts> out_;
};

}  // namespace simcard
