// Register traffic of any order and timing against the card model's MIDI
// ports: the status bits agree with each other, every byte read from an
// input came from its source in order (no byte twice, none made up), and
// once the wires fall quiet every byte a FIFO took was sent, read,
// counted lost, or replaced unread in the data register by a later read
// request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "machine/clock.h"
#include "simcard/card.h"
#include "tavrinzx8/card_registers.h"

namespace {

constexpr uint32_t kStatus = 40, kInData = 41, kReadRequest = 52, kOutData = 54;
constexpr uint32_t kAvailable[2] = {0x1, 0x8}, kInFull[2] = {0x2, 0x10}, kReady[2] = {0x4, 0x20};

void check(bool ok) {
    if (!ok) std::abort();
}

struct Source {
    std::vector<uint8_t> fed;  // what reached the input's cable, in order
    size_t next = 0;           // how far the reads matched
    uint64_t read = 0;
    uint64_t replaced = 0;     // read data a later request overwrote unread
    void took(uint8_t b) {
        while (next < fed.size() && fed[next] != b) ++next;  // skipped bytes were lost
        check(next < fed.size());
        ++next;
        ++read;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    machine::clock().reset({machine::ClockMode::virtual_time, machine::kDefaultVirtualStartFileTime, 0});
    {
        simcard::CardConfig c = simcard::CardConfig::for_model(0x4780);
        c.midi_hardware = true;
        c.midi_fifo_depth = 1 + data[0] % 8;
        c.midi_loopback = data[0] & 0x10;
        const bool loopback = c.midi_loopback;
        simcard::Card card(c);
        auto write = [&](uint32_t reg, uint32_t v) { card.mmio_write(0, reg * 4, 4, v); };
        auto read = [&](uint32_t reg) { return card.mmio_read(0, reg * 4, 4); };
        write(zx8reg::kMidiControl, 0x80000000u);
        Source in[2];
        std::vector<uint8_t> sent[2];
        for (size_t i = 1; i + 2 <= size; i += 2) {
            const uint8_t op = data[i], arg = data[i + 1];
            const unsigned port = op & 1;
            switch ((op >> 1) % 6) {
                case 0: {  // a byte to an output
                    const uint64_t refused = card.midi_output_refused(port);
                    write(kOutData + port, arg);
                    if (card.midi_output_refused(port) == refused) (loopback ? in[port].fed : sent[port]).push_back(arg);
                    break;
                }
                case 1: {
                    // A request while a byte waits unread in the data
                    // register replaces it with the FIFO's next one.
                    const uint32_t s = read(kStatus);
                    if ((s & kReady[port]) && (s & kAvailable[port])) ++in[port].replaced;
                    write(kReadRequest + port, 0);
                    break;
                }
                case 2: {
                    const bool ready = read(kStatus) & kReady[port];
                    const uint32_t v = read(kInData + port);
                    if (ready) in[port].took(static_cast<uint8_t>(v));
                    check(!(read(kStatus) & kReady[port]));
                    break;
                }
                case 3: {
                    const uint32_t s = read(kStatus);
                    for (unsigned p = 0; p < 2; ++p) check(!(s & kInFull[p]) || (s & kAvailable[p]));
                    check((s & ~0xFFu) == 0);
                    break;
                }
                case 4: machine::clock().advance(std::chrono::microseconds(arg * 20)); break;
                case 5:
                    if (!loopback) {
                        card.midi_send(port, {arg});
                        in[port].fed.push_back(arg);
                    }
                    break;
            }
        }
        // Quiet wires: everything taken arrives or is counted.
        machine::clock().advance(std::chrono::seconds(1));
        for (unsigned p = 0; p < 2; ++p) {
            // A byte requested and not read yet comes first.
            if (read(kStatus) & kReady[p]) in[p].took(static_cast<uint8_t>(read(kInData + p)));
            while (read(kStatus) & kAvailable[p]) {
                write(kReadRequest + p, 0);
                check(read(kStatus) & kReady[p]);
                in[p].took(static_cast<uint8_t>(read(kInData + p)));
            }
            check(in[p].read + in[p].replaced + card.midi_input_lost(p) == in[p].fed.size());
            check(card.midi_take_sent(p) == sent[p]);
        }
    }
    machine::clock().reset({});
    return 0;
}
