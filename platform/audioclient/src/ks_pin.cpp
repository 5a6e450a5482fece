/*
 * Carries out the kernel-streaming steps that wave and MIDI streams share. Every property goes
 * through property, which throws on failure, and the state walk is built on it. The caller owns
 * the handles and the remembered state, which walk_state changes through a pointer so that it
 * stays right even when a walk breaks off.
 */
#include "ks_pin.h"

#include <cctype>

namespace audioclient::ks {

DWORD property(HANDLE h, const std::vector<UCHAR>& in, void* out, DWORD out_len, const char* what) {
    DWORD got = 0;
    if (!DeviceIoControl(h, IOCTL_KS_PROPERTY, const_cast<UCHAR*>(in.data()), DWORD(in.size()), out, out_len, &got,
                         nullptr))
        fail(what);
    return got;
}

std::vector<UCHAR> pin_request(ULONG id, ULONG pin) {
    std::vector<UCHAR> in;
    append(in, KSP_PIN{{KSPROPSETID_Pin, id, KSPROPERTY_TYPE_GET}, pin, 0});
    return in;
}

// Turns INVALID_HANDLE_VALUE into nullptr, so callers and close_stream can use a plain null test.
HANDLE open_filter(const std::u16string& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

KSPIN_CONNECT streaming_connect(ULONG pin) {
    KSPIN_CONNECT c{};
    c.Interface = {KSINTERFACESETID_Standard, KSINTERFACE_STANDARD_STREAMING, 0};
    c.Medium = {KSMEDIUMSETID_Standard, KSMEDIUM_TYPE_ANYINSTANCE, 0};
    c.PinId = pin;
    c.PinToHandle = nullptr;
    c.Priority = {KSPRIORITY_NORMAL, 1};
    return c;
}

void walk_state(HANDLE pin, KSSTATE* state, KSSTATE target, const char* what) {
    std::vector<UCHAR> in;
    append(in, KSPROPERTY{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET});
    // From RUN (3) to STOP (0) this sends 2, 1 and 0; when already at target it sends nothing.
    while (*state != target) {
        KSSTATE next = static_cast<KSSTATE>(*state < target ? *state + 1 : *state - 1);
        property(pin, in, &next, sizeof next, what);
        *state = next;
    }
}

KSSTATE pin_state(HANDLE pin, const char* what) {
    std::vector<UCHAR> in;
    append(in, KSPROPERTY{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET});
    KSSTATE s = KSSTATE_STOP;
    if (property(pin, in, &s, sizeof s, what) != sizeof s) fail(what, ERROR_INVALID_DATA);
    return s;
}

// Runs from destructors, so a failed walk is swallowed and both handles are still closed, the pin
// before the filter it belongs to.
void close_stream(HANDLE pin, HANDLE filter, KSSTATE* state, const char* what) {
    if (pin) {
        try {
            walk_state(pin, state, KSSTATE_STOP, what);
        } catch (const Error&) {
            // The pin walks down to STOP at its close anyway.
        }
        CloseHandle(pin);
    }
    if (filter) CloseHandle(filter);
}

bool same_text(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    // tolower is undefined for negative values, hence the casts.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace audioclient::ks
