#include "controlpanel/dvdrvifc.h"

#include <algorithm>
#include <cstring>

#include "controlpanel/CardIfc.h"
#include "rtl/Exception.h"
#include "win32/device.h"

namespace {

bool Refused(HANDLE h) { return h == nullptr || h == INVALID_HANDLE_VALUE; }

// One channel request: the id and, with withArgs, min(len, 268) bytes of
// args (zeros without args); the reply's data (at most len bytes) copied to
// copyTo when it is set.
int32_t Request(const TCardIfc* card, uint32_t dir, bool locked, int32_t id, const void* args, bool withArgs,
                uint32_t len, void* copyTo) {
    uint8_t in[kCoreIfRequestHead + kCiMaxArgs] = {};
    std::memcpy(in, &id, sizeof id);
    DWORD inSize = kCoreIfRequestHead;
    if (withArgs) {
        const uint32_t n = std::min(len, kCiMaxArgs);
        if (args) std::memcpy(in + kCoreIfRequestHead, args, n);
        inSize += n;
    }
    alignas(4) uint8_t out[kCiMaxReply];
    const DWORD outSize = static_cast<DWORD>(std::min<uint64_t>(uint64_t(len) + kCoreIfReplyHead, kCiMaxReply));
    std::memset(out, 0, outSize);
    DWORD got = 0;
    const HANDLE h = card ? cardifc::FileHandle(*card) : nullptr;
    if (!DeviceIoControl(h, kCiChannelCodes[dir * 2 + (locked ? 1 : 0)], in, inSize, out, outSize, &got, nullptr))
        return kCiCallFailed;
    if (got < kCoreIfReplyHead || got > outSize) return kCiCallFailed;
    int32_t result = 0;
    uint32_t length = 0;
    std::memcpy(&result, out + offsetof(COREIF_REPLY, Result), sizeof result);
    std::memcpy(&length, out + offsetof(COREIF_REPLY, Length), sizeof length);
    if (copyTo) {
        const uint32_t n = std::min({len, length, kCiMaxData, got - kCoreIfReplyHead});
        std::memcpy(copyTo, out + kCoreIfReplyHead, n);
    }
    return result;
}

}  // namespace

DWORD dvdrvifc_Configurable(const TCardIfc* Card) {
    DWORD configurable = 0, got = 0;
    const HANDLE h = Card ? cardifc::FileHandle(*Card) : nullptr;
    if (!DeviceIoControl(h, IOCTL_COREIF_CONFIGURABLE, nullptr, 0, &configurable, sizeof configurable, &got, nullptr))
        throw Exception(L"dvdrvifc_Configurable: Kernel Driver Communication FAILED.");
    return configurable;
}

int32_t CiGet(const TCardIfc* Card, int32_t Id, void* Buf, uint32_t Len, bool Locked) {
    return Request(Card, 0, Locked, Id, nullptr, false, Len, Buf);
}
int32_t CiGetLocked(const TCardIfc* Card, int32_t Id, void* Buf, uint32_t Len) {
    return CiGet(Card, Id, Buf, Len, true);
}

int32_t CiTransact(const TCardIfc* Card, int32_t Id, void* Args, uint32_t Len, bool Locked) {
    return Request(Card, 1, Locked, Id, Args, true, Len, Args);
}
int32_t CiTransactLocked(const TCardIfc* Card, int32_t Id, void* Args, uint32_t Len) {
    return CiTransact(Card, Id, Args, Len, true);
}

int32_t CiTransfer(const TCardIfc* Card, int32_t Id, void* Args, uint32_t Len, uint32_t Dir, bool Locked) {
    const uint32_t dir = Dir == 0 ? 0 : 1;
    return Request(Card, dir, Locked, Id, Args, true, Len, dir == 0 ? Args : nullptr);
}
int32_t CiTransferLocked(const TCardIfc* Card, int32_t Id, void* Args, uint32_t Len, uint32_t Dir) {
    return CiTransfer(Card, Id, Args, Len, Dir, true);
}
int32_t CiSetLocked(const TCardIfc* Card, int32_t Id, const void* Args, uint32_t Len) {
    return Request(Card, 1, true, Id, Args, true, Len, nullptr);
}

bool DeviceIoRead(HANDLE Handle, DWORD Code, void* Buf, DWORD Size) {
    if (Refused(Handle)) return false;
    DWORD got = 0;
    return DeviceIoControl(Handle, Code, nullptr, 0, Buf, Size, &got, nullptr) != FALSE;
}

bool DeviceIoWrite(HANDLE Handle, DWORD Code, const void* Buf, DWORD Size) {
    if (Refused(Handle)) return false;
    DWORD got = 0;
    return DeviceIoControl(Handle, Code, const_cast<void*>(Buf), Size, nullptr, 0, &got, nullptr) != FALSE;
}

std::wstring AsciiDwordToStr(uint32_t dwAscii, int Len) {
    std::wstring s;
    for (int i = std::min(Len, 4) - 1; i >= 0; --i) s += static_cast<wchar_t>((dwAscii >> (8 * i)) & 0xFF);
    return s;
}

uint32_t AsciiDwordToWord(uint32_t dwAscii, int Len) {
    uint32_t v = 0;
    for (int i = 0; i < std::min(Len, 4); ++i) {
        const uint32_t c = (dwAscii >> (8 * i)) & 0xFF;
        uint32_t digit = 0;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        v += digit << (4 * i);
    }
    return v;
}
