/*
 * Finds a card by number and keeps a claim on its flash open for the object's lifetime.
 */
#include "spi_hold.h"

#include "core/card_context.h"
#include "spi/spi.h"
#include "tavrinzx8/card_registers.h"

SpiMasterHold::SpiMasterHold(long cardNumber) {
    for (CARD_CONTEXT* c = FirstCardContext(); c; c = c->Next) {
        if (c->CardNumber != cardNumber) continue;
        SPI_CLAIM* claim = nullptr;
        // An unknown card or a failed open leaves claim_ null.
        if (SpiOpen(c, zx8reg::kSpiFlash, &claim) == SPI_OK) claim_ = claim;
        return;
    }
}

SpiMasterHold::~SpiMasterHold() {
    if (claim_) SpiClose(static_cast<SPI_CLAIM*>(claim_));
}
