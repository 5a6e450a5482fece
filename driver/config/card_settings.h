// The per-card settings block in the driver: the driver-wide default, the
// table of the cards' blocks, and the load, apply and save of a block
// against the card key ("<parameters key>\card<n>", REG_DWORD values).
//
// Building a card's block: copy DEFAULT_CARD_CONFIG into its entry of
// CARD_SETTINGS_TABLE, put the card's ProductInfo in, LoadCardSettings,
// and (once the card's objects exist) ApplyCardSettings. Apply and save
// run under the device mutex (core-interface requests) or at teardown.
#pragma once

#include <wdm.h>
#include "clock/dsp_image.h"
#include "tavrinzx8/card_config.h"

struct CARD_CONTEXT;

constexpr ULONG kMaxCards = 8;

extern TCardConfig DEFAULT_CARD_CONFIG;
extern TCardConfig CARD_SETTINGS_TABLE[kMaxCards];

// Fills DEFAULT_CARD_CONFIG (at driver entry).
void InitDefaultCardConfig();

// The card key of the context (its card instance's key path).
PCWSTR CardKeyPath(const CARD_CONTEXT* context);

// Fills the block from the card key; a missing or unreadable value keeps
// the default. Also reads the start-up values "NoTdm", "DmaNoPreload",
// "IntSource" and "DmaWaitMcs" into the context.
void LoadCardSettings(CARD_CONTEXT* context, TCardConfig* block);
// What a block changes of the card's Windows devices: the default format,
// the multichannel range, the wave-device count.
struct SETTINGS_CHANGE {
    BOOLEAN Format;
    BOOLEAN Range;
    BOOLEAN Devices;
    bool Any() const { return Format || Range || Devices; }
};
SETTINGS_CHANGE CardSettingsChange(const CARD_CONTEXT* context, const TCardConfig* block);
// Applies a block to the card (the settings in force, the hardware options,
// the clock settings) and saves it when the card is started. The Windows
// devices are the request handler's to rebuild.
void ApplyCardSettings(CARD_CONTEXT* context, const TCardConfig* block);
// Writes the block (with its hardware options refreshed from the card) to
// the card key; only for a complete context whose start result is 1.
void SaveCardSettings(CARD_CONTEXT* context, const TCardConfig* block);

// The settings block as user mode reads and writes it: GET hands out the
// card's block; SET applies the caller's block and then stores it as the
// card's block, byte for byte (a later GET returns exactly what was set).
// The request handler checks the block and rebuilds the Windows devices
// around it (coreif/coreif_requests.h).
void GetCardConfig(CARD_CONTEXT* context, TCardConfig* block);
void SetCardConfig(CARD_CONTEXT* context, const TCardConfig* block);

// The word-clock, PCIe, AES and ES9026 fields (offsets 192, 204..291).
void LoadHardwareOptions(CARD_CONTEXT* context, TCardConfig* block);
void SaveHardwareOptions(CARD_CONTEXT* context, const TCardConfig* block);
void ApplyHardwareOptions(CARD_CONTEXT* context, const TCardConfig* block);
void ReadBackHardwareOptions(CARD_CONTEXT* context, TCardConfig* block);

// The DSP register image (LoadDspImage, CopyDspImageToCard): clock/dsp_image.h.
