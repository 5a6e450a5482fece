// The card context's build and teardown. InitOsIndependent builds the
// context when the card starts, DestroyCardContext frees it when it goes.
//
//   CARD_CONTEXT* ctx = nullptr;
//   if (!InitOsIndependent(&ctx, prev, next, number, &resources, instance)) {
//       ... the caller tears the instance down (and with it what was built) ...
//   }
//   DestroyCardContext(ctx);
//
// DestroyCardContext also copes with a context whose build stopped half way.
#pragma once

#include "context/tables.h"
#include "core/card_context.h"

// What the card instance tells the context about the card.
struct CARD_IDENTITY {
    PCWSTR KeyPath;  // the card key; lives as long as the instance
    PRODUCT_INFO_BASE ProductInfo;
    const WCHAR* ProductName;
    DEVICE_OBJECT* PhysicalDevice;  // the card's device on the bus (its DMA adapter's)
};

// The start hands the card instance's mapped ranges and interrupt over.
CARD_RESOURCES CardResourcesOf(const CARD_INSTANCE* instance);

// 1 built (the context complete), 0 failed; *context is set as soon as the
// context exists, so that the caller can tear a failed build down with
// DestroyCardContext. A neighbour whose own build failed is no neighbour:
// the context goes after the built context of the next lower card number.
// The identity comes from the card FDO's record of the
// start (its product information and name), the key from the instance.
int InitOsIndependent(CARD_CONTEXT** context, CARD_CONTEXT* previous, CARD_CONTEXT* next, LONG cardNumber,
                      const CARD_RESOURCES* resources, CARD_INSTANCE* instance);
// The same with the identity given (InitOsIndependent takes it from the
// card instance).
int BuildCardContext(CARD_CONTEXT** context, CARD_CONTEXT* previous, CARD_CONTEXT* next, LONG cardNumber,
                     const CARD_RESOURCES* resources, CARD_INSTANCE* instance, const CARD_IDENTITY* identity);

enum MULTICHANNEL_RESULT {
    MULTICHANNEL_BUILT,
    MULTICHANNEL_REFUSED,  // the first pair does not exist: the group is left as it was
    MULTICHANNEL_UNLIKE,   // pairs of unlike kinds: the card cannot build the group
    MULTICHANNEL_FAILED,   // no memory
};
// What GroupMultichannel would make of the block's group; changes nothing.
MULTICHANNEL_RESULT CheckMultichannelGroup(CARD_CONTEXT* context, const TCardConfig* block);
// Groups the multichannel pairs from block->MultiChnCfg[0]; the group in
// force goes to the card's settings entry.
MULTICHANNEL_RESULT GroupMultichannel(CARD_CONTEXT* context, const TCardConfig* block);
// 1 when the group was built, else 0.
int BuildMultichannelBlock(CARD_CONTEXT* context, const TCardConfig* block);
// Gives the output pairs their Windows wave devices.
void AssignWaveDevices(CARD_CONTEXT* context);
// Saves a started card's settings and frees everything that was built.
void DestroyCardContext(CARD_CONTEXT* context);

