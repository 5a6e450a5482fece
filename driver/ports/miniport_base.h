// What the card's wave, multichannel and MIDI miniports share: the port
// binding, the subdevice registration with the interface values Windows
// audio reads, unregistration, and the control-change event.
//
// A miniport is registered when it is enabled and not registered yet: a
// new port is made and initialised with the miniport (which calls back
// into BindPort), the interface values are written for each category and
// the subdevice is registered under the reference name. Unregistering
// ends the port's registration and lets the port go; registering again
// makes a new one, so names that changed meanwhile take effect.
#pragma once

#include <portcls.h>

struct CARD_INSTANCE;

constexpr ULONG kSubdeviceNameChars = 64;
constexpr ULONG kReferenceNameChars = 128;

// The endpoint's default format as the interface's "EP\0" blob carries it.
#pragma pack(push, 1)
struct ENDPOINT_FORMAT_BLOB {
    USHORT Type;      // 0x41
    USHORT Reserved;  // 0
    ULONG Size;       // 0x28
    WAVEFORMATEXTENSIBLE Format;
};
#pragma pack(pop)
static_assert(sizeof(ENDPOINT_FORMAT_BLOB) == 48);

// What a registration writes into the interface keys.
struct SUBDEVICE_NAMES {
    const WCHAR* Reference;  // the subdevice's name in port class
    const WCHAR* Friendly;   // FriendlyName of the audio category
    const WCHAR* Render;     // of the render category, nullptr: none
    const WCHAR* Capture;    // of the capture category, nullptr: none
    const WAVEFORMATEXTENSIBLE* DefaultFormat;  // nullptr: "EP\0" without values
    const WAVEFORMATEXTENSIBLE* CaptureFormat = nullptr;  // of the capture category; nullptr: DefaultFormat
};

class MiniportBase {
public:
    BOOLEAN Initialised() const { return initialised_; }
    BOOLEAN Registered() const { return registered_; }
    BOOLEAN Enabled() const { return enabled_; }
    void SetEnabled(BOOLEAN enabled) { enabled_ = enabled; }
    // The name the subdevice is (or was last) registered as.
    const WCHAR* SubdeviceName() const { return name_; }

    // Raises KSEVENT_CONTROL_CHANGE on a node, for all pins, when the
    // miniport is initialised, registered and enabled.
    void SignalControlChange(ULONG node);
    // KSEVENT_CONTROL_CHANGE of the nodes: verb 1 adds the event to the
    // port's list, 2 and 4 succeed, others are invalid.
    NTSTATUS HandleEvent(ULONG verb, PKSEVENT_ENTRY entry);

protected:
    MiniportBase() = default;
    ~MiniportBase() { ReleasePort(); }

    // The port's Init: keeps the port, its events and unregister interfaces.
    NTSTATUS BindPort(PPORT port);
    // Registers the miniport (self, its IUnknown) when enabled and not yet
    // registered. portClass: CLSID_PortWaveCyclic or CLSID_PortMidi.
    NTSTATUS RegisterSubdevice(CARD_INSTANCE* instance, PUNKNOWN adapter, PUNKNOWN self, REFCLSID portClass,
                               const SUBDEVICE_NAMES& names);
    NTSTATUS UnregisterSubdevice(CARD_INSTANCE* instance);
    PPORT Port() const { return port_; }
    PPORTEVENTS PortEvents() const { return events_; }
    void MarkInitialised() { initialised_ = TRUE; }

private:
    void ReleasePort();

    PPORT port_ = nullptr;        // as the port bound itself
    PPORT registered_port_ = nullptr;  // as registered with port class
    PPORTEVENTS events_ = nullptr;
    PUNREGISTERSUBDEVICE unregister_ = nullptr;
    WCHAR name_[kReferenceNameChars] = {};
    BOOLEAN initialised_ = FALSE;
    BOOLEAN registered_ = FALSE;
    BOOLEAN enabled_ = FALSE;
};
