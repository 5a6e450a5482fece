// What the wave and the MIDI client share of kernel streaming: property
// requests, the filter's streaming pin, the pin's connection, its state
// walk and its close.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "audioclient/audio_client.h"
#include "win32/device.h"
#include "win32/error.h"

namespace audioclient::ks {

[[noreturn]] inline void fail(const std::string& what, DWORD error = GetLastError()) { throw Error(what, error); }

template <class T>
void append(std::vector<UCHAR>& to, const T& v) {
    const size_t at = to.size();
    to.resize(at + sizeof v);
    std::memcpy(to.data() + at, &v, sizeof v);
}

// A synchronous property request: the bytes returned, or the Win32 error
// thrown.
DWORD property(HANDLE h, const std::vector<UCHAR>& in, void* out, DWORD out_len, const char* what);

// A pin property's request.
std::vector<UCHAR> pin_request(ULONG id, ULONG pin);

template <class T>
T pin_value(HANDLE filter, ULONG id, ULONG pin, const char* what) {
    T v{};
    if (property(filter, pin_request(id, pin), &v, sizeof v, what) != sizeof v) fail(what, ERROR_INVALID_DATA);
    return v;
}

// The first streaming pin of the filter (one a client connects to, not a
// bridge) whose data flows in (render) or out (capture) and that accept
// takes; false when there is none.
template <class Accept>
bool streaming_pin(HANDLE filter, bool capture, Accept accept, ULONG* id) {
    const auto pins = pin_value<ULONG>(filter, KSPROPERTY_PIN_CTYPES, 0, "the pin count");
    const KSPIN_DATAFLOW flow = capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN;
    for (ULONG i = 0; i < pins; ++i) {
        const auto comm = pin_value<KSPIN_COMMUNICATION>(filter, KSPROPERTY_PIN_COMMUNICATION, i, "communication");
        if (comm == KSPIN_COMMUNICATION_NONE || comm == KSPIN_COMMUNICATION_BRIDGE) continue;
        if (pin_value<KSPIN_DATAFLOW>(filter, KSPROPERTY_PIN_DATAFLOW, i, "data flow") != flow) continue;
        if (accept(i)) {
            *id = i;
            return true;
        }
    }
    return false;
}

// The filter opened for streaming; nullptr (GetLastError set) when it
// does not open.
HANDLE open_filter(const std::u16string& path);

// A standard streaming connection to the pin (its format follows it).
KSPIN_CONNECT streaming_connect(ULONG pin);

// Walks the pin's state one step at a time from *state to target; *state
// follows each step the pin took.
void walk_state(HANDLE pin, KSSTATE* state, KSSTATE target, const char* what);

// The pin's state as the pin reports it.
KSSTATE pin_state(HANDLE pin, const char* what);

// Walks the pin down to STOP and closes it and its filter (either may be
// nullptr).
void close_stream(HANDLE pin, HANDLE filter, KSSTATE* state, const char* what);

// Names compared without regard to case.
bool same_text(const std::string& a, const std::string& b);

// The endpoint of that name, or of that index when the name is a number;
// nullptr when there is none.
template <class E>
const E* pick(const std::vector<E>& all, const std::string& name) {
    for (const E& e : all)
        if (same_text(e.name, name)) return &e;
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos && name.size() < 6) {
        const size_t i = std::stoul(name);
        if (i < all.size()) return &all[i];
    }
    return nullptr;
}

}  // namespace audioclient::ks
