// Requests of the control panel to the kernel driver, on the device file
// handle of a card object: the core-interface request channel, the
// configurability query, and plain reads and writes of fixed blocks (the
// settings block).
//
//   PRODUCT_INFO info{};
//   if (CiGetLocked(card, COREIF_REQ_PRODUCT_INFO, &info, sizeof info) == COREIF_RES_OK) ...
//   TCardConfig cfg;
//   DeviceIoRead(cardifc::FileHandle(*card), IOCTL_COREIF_GET_CONFIG, &cfg, sizeof cfg);
//
// A channel request sends the request id and at most 268 argument bytes and
// asks for at most 14688 reply bytes: the 8-byte reply header ({Result,
// Length}) and up to 14680 data bytes. Every function is one synchronous
// DeviceIoControl with buffers of its own, so any thread may call them on
// the same handle.
#pragma once

#include <cstdint>
#include <string>

#include "base/types.h"
#include "coreif/dcif.h"
#include "tavrinzx8/coreif.h"

inline constexpr uint32_t kCiMaxArgs = 268;
inline constexpr uint32_t kCiMaxReply = 14688;
inline constexpr uint32_t kCiMaxData = kCiMaxReply - kCoreIfReplyHead;
// The result of a request whose DeviceIoControl failed or whose reply was
// shorter than its header.
inline constexpr int32_t kCiCallFailed = -49;

// The channel's codes, indexed by Dir * 2 + Locked (Dir 0 get, 1 set).
inline constexpr DWORD kCiChannelCodes[4] = {IOCTL_COREIF_GET_UNLOCKED, IOCTL_COREIF_GET,
                                             IOCTL_COREIF_SET_UNLOCKED, IOCTL_COREIF_SET};
static_assert(kCiChannelCodes[0] == 0xC211E062 && kCiChannelCodes[1] == 0xC211E04A &&
              kCiChannelCodes[2] == 0xC211E066 && kCiChannelCodes[3] == 0xC211E04E);

// 1: the card is not in use and its configuration may change now. A failed
// call throws Exception "dvdrvifc_Configurable: Kernel Driver Communication FAILED.".
DWORD dvdrvifc_Configurable(const TCardIfc* Card);

// The reply's data (at most Len bytes) copied to Buf; the reply's Result.
int32_t CiGet(const TCardIfc* Card, int32_t Id, void* Buf, uint32_t Len, bool Locked);
int32_t CiGetLocked(const TCardIfc* Card, int32_t Id, void* Buf, uint32_t Len);
// Sends the first min(Len, 268) bytes of Args; the reply's data (at most
// Len bytes) copied back over Args.
int32_t CiTransact(const TCardIfc* Card, int32_t Id, void* Args, uint32_t Len, bool Locked);
int32_t CiTransactLocked(const TCardIfc* Card, int32_t Id, void* Args, uint32_t Len);
// Dir 0 on the get channel, 1 on the set channel; Args may be null (zeros
// are sent). The reply's data is copied back only for Dir 0 with Args.
int32_t CiTransfer(const TCardIfc* Card, int32_t Id, void* Args, uint32_t Len, uint32_t Dir, bool Locked);
int32_t CiTransferLocked(const TCardIfc* Card, int32_t Id, void* Args, uint32_t Len, uint32_t Dir);
int32_t CiSetLocked(const TCardIfc* Card, int32_t Id, const void* Args, uint32_t Len);

// Size bytes read with the code (no input); false on failure, and for a
// handle 0 or -1 without calling.
bool DeviceIoRead(HANDLE Handle, DWORD Code, void* Buf, DWORD Size);
// Size bytes written with the code (no output); false as DeviceIoRead.
bool DeviceIoWrite(HANDLE Handle, DWORD Code, const void* Buf, DWORD Size);

// The Len (at most 4) characters packed into dwAscii, the byte at position
// Len - 1 first: 0x34393830 with 4 gives "4980", 0x3034 with 2 gives "04".
std::wstring AsciiDwordToStr(uint32_t dwAscii, int Len);
// The number whose hexadecimal digits are those characters: "4980" gives
// 0x4980, "FC" 0xFC. A byte that is no hexadecimal digit counts 0.
uint32_t AsciiDwordToWord(uint32_t dwAscii, int Len);
