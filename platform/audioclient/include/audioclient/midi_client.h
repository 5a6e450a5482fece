// MIDI through a MIDI filter's pins, as Windows MIDI sends its
// kernel-streaming requests.
//
// The call sequence:
//   1. the endpoint: a device interface of KSCATEGORY_RENDER (MIDI out) or
//      KSCATEGORY_CAPTURE (MIDI in) whose filter has a streaming pin (not a
//      bridge) of the music/MIDI range flowing in (render) or out
//      (capture) (KSPROPERTY_PIN_CTYPES, _COMMUNICATION, _DATAFLOW,
//      _DATARANGES); its "FriendlyName" names it;
//   2. the pin created under the filter with its KSPIN_CONNECT and the
//      MIDI format (major type music, subtype MIDI, no specifier);
//   3. the state walk STOP, ACQUIRE, PAUSE, RUN (KSPROPERTY_CONNECTION_STATE);
//   4. stream packets (IOCTL_KS_WRITE_STREAM / IOCTL_KS_READ_STREAM) whose
//      data are music-format records: a KSMUSICFORMAT (TimeDeltaMs,
//      ByteCount), its bytes, padding to a multiple of 4;
//   5. the close: the state walked down to STOP, the pin's handle closed,
//      then the filter's.
//
// Times are stream time: 100 ns units the pin has spent in RUN since it
// last left STOP (a pause holds the clock). A packet's first record is at
// the header's PresentationTime (KSSTREAM_HEADER_OPTIONSF_TIMEVALID), each
// further one TimeDeltaMs after the one before, so event times travel to
// the millisecond.
//
// Render packets are taken whole or not at all: the pin queues up to 4096
// bytes and plays each record when it is due (one in the past at once);
// a packet the queue has no room for is refused (write returns false; offer
// it again). STOP drops what was not played. Capture packets carry what
// the pin read from the card, stamped with the stream time it was read at
// (the card's FIFOs are polled, so a byte's time is when the driver saw it,
// within a few milliseconds of its arrival).
//
// Errors throw audioclient::Error with the Win32 error of the request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audioclient/audio_client.h"

namespace audioclient {

struct MidiEndpoint {
    std::u16string path;  // the filter's interface path
    std::string name;     // its "FriendlyName" (UTF-8)
    bool capture = false;
    ULONG pin = 0;        // the streaming pin's id
};

// The MIDI filters of the render (MIDI out) or capture (MIDI in) category,
// in the registry's order.
std::vector<MidiEndpoint> list_midi_endpoints(bool capture);
// The endpoint whose name equals name (case-insensitive), or whose index in
// list_midi_endpoints is name in decimal; throws Error (ERROR_NOT_FOUND).
MidiEndpoint find_midi_endpoint(bool capture, const std::string& name);

// Bytes at a stream time (100 ns units).
struct MidiEvent {
    uint64_t time = 0;
    std::vector<uint8_t> bytes;
    bool operator==(const MidiEvent&) const = default;
};

class MidiStream {
public:
    // The bytes of MIDI one packet carries at most.
    static constexpr size_t kMaxPacketBytes = 4096;

    // Steps 1 and 2; the pin is in STOP. Opening a direction of a port that
    // is open already fails (ERROR_GEN_FAILURE from the driver's claim, or
    // ERROR_BUSY at the pin's instance limit).
    static std::unique_ptr<MidiStream> open(const MidiEndpoint& endpoint);
    ~MidiStream();  // step 5
    MidiStream(const MidiStream&) = delete;
    MidiStream& operator=(const MidiStream&) = delete;

    bool capture() const { return capture_; }
    ULONG pin_id() const { return pin_id_; }

    // Walks one state at a time from the present state to target.
    void set_state(KSSTATE target);
    KSSTATE state();
    void run() { set_state(KSSTATE_RUN); }
    void pause() { set_state(KSSTATE_PAUSE); }
    void stop() { set_state(KSSTATE_STOP); }

    // Render, in PAUSE or RUN: the events (in time order, at most
    // kMaxPacketBytes bytes together; otherwise ERROR_INVALID_PARAMETER) as
    // one packet. True when the pin took them, false when its queue had no
    // room (or the pin is not in PAUSE or RUN).
    bool write(const std::vector<MidiEvent>& events);
    // The bytes due at once.
    bool write(const uint8_t* bytes, size_t n);
    // Capture: what the pin holds, in one packet of at most max_bytes of
    // records (at least 12), as events with their times.
    std::vector<MidiEvent> read(uint32_t max_bytes = 4096);

    HANDLE pin() const { return pin_; }

private:
    MidiStream() = default;
    bool send(const std::vector<MidiEvent>& events, bool timed);

    HANDLE filter_ = nullptr;
    HANDLE pin_ = nullptr;
    bool capture_ = false;
    ULONG pin_id_ = 0;
    KSSTATE state_ = KSSTATE_STOP;
    std::vector<UCHAR> packet_;
};

}  // namespace audioclient
