// Work of the card's later stages that building, applying, saving and
// destroying a card context calls into: the clock settings, the pairs'
// mixer values, the DMA adapter and buffers, the hardware's power states.
// The component that provides a stage installs its routine here when the
// driver starts; a stage that is not installed has nothing to do yet.
#pragma once

#include "base/types.h"
#include "coreif/request_chain.h"
#include "shared/card_config.h"

struct CARD_CONTEXT;
struct FUNCTION_BLOCK;

struct CARD_STAGES {
    // Clock settings of the block: sources, node, rates, word clock.
    void (*ApplyClockSettings)(CARD_CONTEXT* context, const TCardConfig* block);
    // The mixer values of an I/O block's pairs, written under the card key.
    void (*SaveMixerValues)(FUNCTION_BLOCK* block);
    // The card's bus-master adapter: 1 obtained, 0 failed.
    int (*GetDmaAdapter)(CARD_CONTEXT* context);
    void (*FreeDmaBuffers)(CARD_CONTEXT* context);
    void (*ReleaseDmaAdapter)(CARD_CONTEXT* context);
    // Power: the card's hardware suspended (DMA stopped) and resumed
    // (hardware state, enable words and DMA written again).
    void (*SuspendHardware)(CARD_CONTEXT* context);
    void (*ResumeHardware)(CARD_CONTEXT* context);
    // The handler every card registers for the request channel's codes.
    COREIF_REQUEST_HANDLER HandleRequest;
};

extern CARD_STAGES g_CardStages;
