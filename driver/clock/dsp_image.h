// The DSP register image under the card key: "DspRegsValid" and "DspRegs"
// (exactly 10240 bytes; a value of any other length is invalid), loaded on
// the card's first rate set-up.
#pragma once

#include <wdm.h>

struct CARD_CONTEXT;

// Reads the image into the context's image when valid (TRUE), marks it
// valid and copies it into the card's DSP memory; FALSE leaves the image
// as it was.
BOOLEAN LoadDspImage(CARD_CONTEXT* context);
// Copies the image word by word into the card's DSP memory.
void CopyDspImageToCard(CARD_CONTEXT* context);
