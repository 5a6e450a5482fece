// The MIDI FIFO algorithms.
#include "ports/midi_fifo.h"

#include "core/card_context.h"
#include "core/registers.h"
#include <wdm.h>

namespace {

constexpr ULONG kAllOnes = 0xFFFFFFFFu;
// What MidiFifoDrain drops at most: many FIFOs' worth.
constexpr ULONG kDrainLimit = 4096;

bool Shows(ULONG status, ULONG mask) { return (status & mask) == mask; }

ULONG Status(CARD_CONTEXT* c, const MIDI_PORT* p) { return ReadCardWord(c->Regs[p->StatusRegister].Address); }

LONGLONG NowUs() {
    LARGE_INTEGER f;
    const LONGLONG t = KeQueryPerformanceCounter(&f).QuadPart;
    if (f.QuadPart <= 0) return t;
    return t / f.QuadPart * 1000000 + t % f.QuadPart * 1000000 / f.QuadPart;
}

// Waits until the status shows (set) or clears (!set) the mask: true when
// it does, false on all ones or once the bound ran out.
bool WaitStatus(CARD_CONTEXT* c, const MIDI_PORT* p, ULONG mask, bool set, ULONG boundUs) {
    const LONGLONG end = NowUs() + boundUs;
    for (;;) {
        const ULONG s = Status(c, p);
        if (s == kAllOnes) return false;
        if (Shows(s, mask) == set) return true;
        if (NowUs() >= end) return false;
        KeStallExecutionProcessor(1);
    }
}

}  // namespace

BOOLEAN MidiReceiveAvailable(CARD_CONTEXT* c, const MIDI_PORT* in) {
    const ULONG s = Status(c, in);
    return s != kAllOnes && Shows(s, in->Masks[1]);
}

ULONG MidiFifoRead(CARD_CONTEXT* c, const MIDI_PORT* in, UCHAR* buffer, ULONG n) {
    const ULONG ready = in->Masks[2];
    ULONG done = 0;
    while (done < n && MidiReceiveAvailable(c, in)) {
        WriteCardWord(c->Regs[in->ReadRequestRegister].Address, 0);
        if (!WaitStatus(c, in, ready, true, kMidiReadyWaitUs)) break;
        buffer[done++] = static_cast<UCHAR>(ReadCardWord(c->Regs[in->DataRegister].Address) & 0xFF);
    }
    return done;
}

ULONG MidiFifoWrite(CARD_CONTEXT* c, const MIDI_PORT* out, const UCHAR* buffer, ULONG n) {
    const ULONG full = out->Masks[0];
    volatile ULONG* data = c->Regs[out->DataRegister].Address;
    ULONG done = 0;
    // While the FIFO has room.
    while (done < n) {
        const ULONG s = Status(c, out);
        if (s == kAllOnes) return done;
        if (Shows(s, full)) break;
        WriteCardWord(data, buffer[done++]);
    }
    // Up to the next multiple of 4, waiting for room.
    while (done < n && done % 4 != 0) {
        if (!WaitStatus(c, out, full, false, kMidiRoomWaitUs)) break;
        WriteCardWord(data, buffer[done++]);
    }
    return done;
}

ULONG MidiFifoDrain(CARD_CONTEXT* c, const MIDI_PORT* in) {
    UCHAR bytes[4];
    ULONG dropped = 0;
    for (ULONG got = 4; got == 4 && dropped < kDrainLimit; dropped += got) got = MidiFifoRead(c, in, bytes, 4);
    return dropped;
}
