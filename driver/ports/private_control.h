// The driver's private control interface of its wave miniports: what the
// node property handler asks of a subdevice (volumes and mutes per channel
// of a node, the pin's rate range and channel count, the card's product
// id), a settable value, and the port's events and the adapter's service
// group.
#pragma once

#include <portcls.h>

// {5B1E6C42-0D7A-4F43-9A61-3C2E8D9F7A10}
inline constexpr GUID IID_IWavePrivateControl = {0x5B1E6C42, 0x0D7A, 0x4F43, {0x9A, 0x61, 0x3C, 0x2E, 0x8D, 0x9F, 0x7A, 0x10}};

struct IWavePrivateControl : public IUnknown {
    // Node 0 and 2 (volume), 1 (mute); channel -1: all channels.
    // STATUS_INVALID_PARAMETER for a node of no such kind, a channel the
    // pin does not have, or a mute of the capture side.
    virtual NTSTATUS GetVolume(ULONG node, LONG channel, PLONG db) = 0;
    virtual NTSTATUS SetVolume(ULONG node, LONG channel, LONG db) = 0;
    virtual NTSTATUS GetVolumeRange(ULONG node, PLONG minimum, PLONG maximum, PULONG stepping) = 0;
    virtual NTSTATUS GetMute(ULONG node, LONG channel, PLONG mute) = 0;
    virtual NTSTATUS SetMute(ULONG node, LONG channel, LONG mute) = 0;
    // The pin's present rate range (the pair's, from its clock).
    virtual void GetPinRateRange(ULONG pin, PULONG minimum, PULONG maximum) = 0;
    virtual USHORT GetProductId() = 0;
    // The channels of a stereo subdevice (2) and of a pin.
    virtual ULONG GetChannels() = 0;
    virtual ULONG GetPinChannels(ULONG pin) = 0;
    virtual ULONG GetValue() = 0;
    virtual void SetValue(ULONG value) = 0;
    // Without a reference.
    virtual PPORTEVENTS GetPortEvents() = 0;
    virtual PSERVICEGROUP GetAdapterServiceGroup() = 0;
};
