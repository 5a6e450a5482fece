// The card's serial chips and converter hardware: the two-wire chip bus of
// the ESS converters, the AK4620 codec and the SRC4392 AES transceivers on
// the SPI master, the converter start-up and speed, the AES channel status,
// the status lights, the MIDI hardware-present bit, and the periodic job's
// receiver poll and sync-input debounce.
//
// Every chip and SPI access of a card runs under its hardware mutex
// (PASSIVE_LEVEL). Chip routines answer 1 done, 0 failed (a bus time-out,
// no acknowledge, the SPI master held elsewhere or timing out, or a chip
// the card does not have).
#pragma once

#include <wdm.h>
#include "tavrinzx8/card_config.h"

struct CARD_CONTEXT;
struct WORKER_JOB;

// TCodecType.
enum : ULONG {
    ct_NA = 0,
    ct_AK4620 = 1,
    ct_SRC4392 = 2,
    ct_ES9026 = 3,
    ct_ES9840 = 4,
    ct_MADI = 5,
    ct_ES9038Q2 = 6,
    ct_ES9822 = 7,
};

// Chip masks of the multi-chip forms.
constexpr ULONG CHIPS_ES9840 = 0x3;
constexpr ULONG CHIPS_ES9822 = 0x4;

enum STATUS_LIGHTS { LIGHTS_OFF = 0, LIGHTS_STARTING = 1, LIGHTS_RUNNING = 2, LIGHTS_BOTH = 3 };

// Whether the card carries a converter type.
BOOLEAN CodecPresent(CARD_CONTEXT* context, ULONG type);

// The chip bus (8-bit addresses).
int ChipWrite(CARD_CONTEXT* context, ULONG address, ULONG reg, ULONG value);
int ChipRead(CARD_CONTEXT* context, ULONG address, ULONG reg, PULONG value);
// Every chip of the mask; registers 224..253 are skipped, 192..194 go to
// the chip's address | 8. 1 when every chip took it.
int ChipWriteMulti(CARD_CONTEXT* context, ULONG mask, ULONG reg, ULONG value);
// The first chip of the mask; registers 192..194 cannot be read (0).
int ChipReadMulti(CARD_CONTEXT* context, ULONG mask, ULONG reg, PULONG value);

// A converter register by type and chip select (0: the type's default).
// SRC4392 registers are page x 128 + register.
int CodecWrite(CARD_CONTEXT* context, ULONG type, ULONG cs, ULONG reg, ULONG value);
int CodecRead(CARD_CONTEXT* context, ULONG type, ULONG cs, ULONG reg, PULONG value);

// The converters' start-up (also run again by a request).
void InitConverters(CARD_CONTEXT* context);
// The hardware start's converter, AES and MIDI part: START_OK.
LONG StartCardHardware(CARD_CONTEXT* context);
// The SRC4392s' set-up and transmitted channel status.
void InitAesChips(CARD_CONTEXT* context);
// On every clock-mode or rate change. Cards without DIDI converters: quad
// speed in _cm192 or from 108000 Hz, double from 54000 Hz, else single.
void SetConverterSpeed(CARD_CONTEXT* context, TClockMode mode, ULONG rate);
// The sampling-frequency codes of every AES output's channel status for
// the rate (the Const4xkHz outputs: the adjusted rate).
void SetAesChannelStatusRate(CARD_CONTEXT* context, ULONG rate);

void SetStatusLights(CARD_CONTEXT* context, STATUS_LIGHTS lights);
// The MIDI hardware-present bit as the hardware start read it.
BOOLEAN MidiHardwarePresent(CARD_CONTEXT* context);

// The periodic job's serial part: every 40th run polls the AES receivers,
// every second run debounces the sync input.
void PollAesReceivers(CARD_CONTEXT* context);
void DebounceSyncInput(CARD_CONTEXT* context);
