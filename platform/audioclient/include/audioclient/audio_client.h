// An audio client of the simulated PC: plays and records through a wave
// filter's pins with the kernel-streaming requests Windows audio sends.
//
// The call sequence:
//   1. the endpoint: a device interface of KSCATEGORY_RENDER or
//      KSCATEGORY_CAPTURE (its "FriendlyName" names it);
//   2. the filter opened on that path; its pin factories asked for their
//      data flow and communication (KSPROPERTY_PIN_CTYPES, _DATAFLOW,
//      _COMMUNICATION): the streaming pin is the one that is not a bridge
//      (a sink or a source) whose data flows in (render) or out (capture);
//   3. the format: KSPROPERTY_PIN_DATAINTERSECTION of the client's range
//      (rate, channels, bits) with the pin's ranges;
//   4. the pin created under the filter with its KSPIN_CONNECT and the
//      format (KsCreatePin: a counted name, it holds binary bytes);
//   5. the state walk STOP, ACQUIRE, PAUSE, RUN (KSPROPERTY_CONNECTION_STATE),
//      stream packets (IOCTL_KS_WRITE_STREAM / IOCTL_KS_READ_STREAM), the
//      position polled (KSPROPERTY_AUDIO_POSITION), PAUSE and RUN again;
//   6. the close: the state walked down to STOP, the pin's handle closed,
//      then the filter's.
// Packets complete at once: a render packet reports the bytes the pin took
// (room ahead of the play position), a capture packet the bytes it had.
// The position is polled; a client may also have events set for it
// (IOCTL_KS_ENABLE_EVENT with an event handle: a control change on a node,
// the stream reaching a byte position), see Stream's event functions.
//
// Errors throw audioclient::Error with the Win32 error of the request.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/types.h"
#include "portcls/ks.h"

namespace audioclient {

class Error : public std::runtime_error {
public:
    Error(const std::string& what, DWORD error);
    DWORD error() const { return error_; }

private:
    DWORD error_;
};

struct Endpoint {
    std::u16string path;  // the filter's interface path ("\\?\...\reference")
    std::string name;     // its "FriendlyName" (UTF-8; empty when it has none)
    bool capture = false;
    // The endpoint's default format, as the driver writes it under the
    // interface's "EP\0" key (nChannels 0 when there is none).
    WAVEFORMATEXTENSIBLE default_format{};
};

// The enabled interfaces of the render (capture false) or capture category,
// in the registry's order.
std::vector<Endpoint> list_endpoints(bool capture);
// The endpoint whose name equals name (case-insensitive), or whose index in
// list_endpoints is name in decimal; throws Error (ERROR_NOT_FOUND) when none.
Endpoint find_endpoint(bool capture, const std::string& name);

// What the client asks for; the intersection decides the container and
// valid bits within the pin's ranges.
struct Request {
    uint32_t rate = 48000;
    uint16_t channels = 2;
    uint16_t bits = 24;  // the client's sample resolution
    // The speaker positions of the channels for the pin's format (at most
    // `channels` bits); 0 takes the intersection's (4 for one channel, 3
    // for two, none beyond).
    uint32_t channel_mask = 0;
};

// KsCreatePin: a pin under the filter's handle (Connect followed by its
// data format, FormatSize bytes). A Win32 error; 0 on success.
DWORD KsCreatePin(HANDLE filter, const KSPIN_CONNECT* connect, ACCESS_MASK access, HANDLE* pin);

class Stream {
public:
    // Steps 1 to 4; the pin is in STOP.
    static std::unique_ptr<Stream> open(const Endpoint& endpoint, const Request& request);

    // ---- multichannel endpoints
    // A multichannel endpoint offers up to 2 x the pairs of its side of the
    // card's multichannel block (its default format's channel count); a
    // stream of n channels holds the (n + 1) / 2 consecutive pairs from
    // the block's first, frames interleaved over them (channel c plays on
    // pair c / 2; an odd count leaves the last pair's right channel
    // silent). The pin create fails when any of those pairs is held
    // elsewhere, and then the stream holds none of them.
    // The channels the endpoint offers (0 when it names no default format).
    static unsigned endpoint_channels(const Endpoint& endpoint);
    // Opens `channels` channels of the endpoint: 1 up to endpoint_channels
    // (else Error with ERROR_INVALID_PARAMETER, nothing opened), a channel
    // mask of at most that many positions.
    static std::unique_ptr<Stream> open_channels(const Endpoint& endpoint, uint16_t channels, const Request& request);
    ~Stream();  // step 6
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    bool capture() const { return capture_; }
    ULONG pin_id() const { return pin_id_; }
    // The format the pin was created with.
    const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& format() const { return format_; }
    uint32_t frame_bytes() const { return format_.WaveFormatExt.Format.nBlockAlign; }

    // Walks one state at a time from the present state to target.
    void set_state(KSSTATE target);
    KSSTATE state();
    void run() { set_state(KSSTATE_RUN); }
    void pause() { set_state(KSSTATE_PAUSE); }
    void stop() { set_state(KSSTATE_STOP); }

    // One packet: the bytes the pin took (render) or filled (capture).
    uint32_t write(const void* data, uint32_t bytes);
    uint32_t read(void* data, uint32_t bytes);
    // Render: PlayOffset = bytes played, WriteOffset = bytes written since
    // the last STOP; capture: PlayOffset = bytes read, WriteOffset = captured.
    KSAUDIO_POSITION position();

    // The pin's handle (property requests of the client's own).
    HANDLE pin() const { return pin_; }

    // ---- events: the caller's Win32 event (it needs EVENT_MODIFY_STATE) is
    // set each time the event fires, until disable_event with the same
    // handle or the stream's close ends it (the driver's reference on the
    // event goes then). An event handle names one enabled event at a time.
    // A control change on one of the filter's nodes (KSEVENTSETID_AudioControlChange
    // on node: its volume or mute changed, from this client or another).
    void enable_control_change(HANDLE event, ULONG node);
    // The position event (KSEVENTSETID_LoopedStreaming): set once, when the
    // stream's byte position (render: PlayOffset, capture: WriteOffset)
    // reaches position; at once when it is there already.
    void enable_position_event(HANDLE event, uint64_t position);
    void disable_event(HANDLE event);

private:
    Stream() = default;
    uint32_t packet(bool write, void* data, uint32_t bytes);

    HANDLE filter_ = nullptr;
    HANDLE pin_ = nullptr;
    bool capture_ = false;
    ULONG pin_id_ = 0;
    KSSTATE state_ = KSSTATE_STOP;
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format_{};
    std::vector<UCHAR> packet_;  // a packet's header and data
};

}  // namespace audioclient
