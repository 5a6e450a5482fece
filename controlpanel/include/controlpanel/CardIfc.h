// The library's card object, read in place: its properties as the control
// panel uses them. The control panel never creates or frees a TCardIfc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/types.h"
#include "coreif/dcif.h"

// The layout the control panel reads; the byte offsets hold on a 32-bit
// build (the pointers are 4 bytes there).
static_assert(sizeof(void*) != 4 || (offsetof(TCardIfc, Ntfy) == 4 && offsetof(TCardIfc, CardId) == 8 &&
                                     offsetof(TCardIfc, Name) == 12 && offsetof(TCardIfc, ClockMode) == 624 &&
                                     offsetof(TCardIfc, Samplerate) == 628));
static_assert(sizeof(TCardIfc::Name) == 256);

namespace cardifc {

// Ntfy's file handle, 0 when Ntfy is missing.
HANDLE FileHandle(const TCardIfc& Card);
// VID, PID and RID decoded from their packed characters.
uint16_t Vid(const TCardIfc& Card);
uint16_t Pid(const TCardIfc& Card);
uint16_t Rid(const TCardIfc& Card);
uint32_t Bid(const TCardIfc& Card);
uint32_t HwFlags(const TCardIfc& Card);
// The packed characters as text (4, 4 and 2 characters); BID as 8
// upper-case hexadecimal digits.
std::wstring sVid(const TCardIfc& Card);
std::wstring sPid(const TCardIfc& Card);
std::wstring sRid(const TCardIfc& Card);
std::wstring sBid(const TCardIfc& Card);
// The display name (its length byte, then ANSI characters).
std::wstring Name(const TCardIfc& Card);
// The part of Name after its first ": ", else the whole name.
std::wstring ShortName(const TCardIfc& Card);

}  // namespace cardifc
