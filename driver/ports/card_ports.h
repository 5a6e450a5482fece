// The card's port-class side: the adapter object, one wave subdevice per
// output pair with a Windows device, the multichannel subdevice and the
// MIDI subdevices; their disabling and enabling when the settings change,
// and their teardown with the card.
#pragma once

#include <wdm.h>

struct CARD_INSTANCE;
struct CARD_CONTEXT;
class AdapterObject;

// The adapter object with its power management, then the subdevices (a
// card in firmware-update-only mode gets only its MIDI subdevices). The
// first failing registration's status is returned; what was registered
// stays for the card's teardown.
NTSTATUS RegisterCardPorts(CARD_INSTANCE* instance);
// Unregisters every subdevice and lets the miniports go; the adapter
// object is released with the instance.
void UnregisterCardPorts(CARD_INSTANCE* instance);

// All wave and multichannel subdevices disabled (unregistered).
void DisableWaveSubdevices(CARD_CONTEXT* context);
// The multichannel subdevice disabled, to come back under its new range.
void MultichannelRangeChanged(CARD_CONTEXT* context);
// The subdevices follow the devices assigned now: pairs that got a device
// get their subdevice registered (made when missing), pairs that lost it
// lose their subdevice; the multichannel subdevice follows its block.
void EnableWaveSubdevices(CARD_CONTEXT* context);

// The card's adapter object, or nullptr before its ports were registered.
AdapterObject* CardAdapter(const CARD_INSTANCE* instance);
