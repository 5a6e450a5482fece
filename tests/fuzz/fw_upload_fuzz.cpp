// Random firmware uploads against the header and the record handlers. Each
// step is {u8 kind, u8 length, bytes}: kind bit 0 a header (else a data
// record), bits 1-2 the file type of a header (0..3) and its target (the
// flash target 0..3), bit 3 a well-formed Intel HEX record built from the
// bytes (type, offset, data) rather than the bytes as they are. After every
// step: the state is one of the upload's, the image never holds more than
// its target, a finished upload holds no image, an accepted header is
// released exactly once, and raw data lands where it was sent.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "firmware/fw_upload.h"
#include "kernel/keboot.h"
#include "testmachine/kernel.h"

namespace {

int g_finals = 0;
void OnFinal(CARD_CONTEXT*) { ++g_finals; }

std::string HexRecord(const uint8_t* p, size_t n) {
    // p[0] type selector, p[1..2] offset, the rest data (at most 32 bytes).
    static const uint8_t kTypes[] = {0, 0, 0, 1, 4, 4, 2, 5};
    const uint8_t type = kTypes[n ? p[0] % 8 : 0];
    const uint16_t offset = n > 2 ? static_cast<uint16_t>(p[1] << 8 | p[2]) : 0;
    const size_t count = n > 3 ? std::min<size_t>(n - 3, 32) : 0;
    char text[8];
    std::string r = ":";
    unsigned sum = static_cast<unsigned>(count) + (offset >> 8) + (offset & 0xFF) + type;
    std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(count));
    r += text;
    std::snprintf(text, sizeof text, "%04X", offset);
    r += text;
    std::snprintf(text, sizeof text, "%02X", type);
    r += text;
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(text, sizeof text, "%02X", p[3 + i]);
        r += text;
        sum += p[3 + i];
    }
    std::snprintf(text, sizeof text, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    return r + text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto* kernel = new testmachine::Kernel();
    (void)kernel;
    InitFwUpdateState();
    g_finals = 0;
    FW_UPLOAD* up = FwUploadCreate(nullptr, OnFinal);
    if (!up) std::abort();
    int accepted = 0;
    for (size_t i = 0; i + 2 <= size;) {
        const uint8_t kind = data[i];
        const size_t n = std::min<size_t>(data[i + 1], size - i - 2);
        const uint8_t* bytes = data + i + 2;
        i += 2 + n;
        const ULONG before = up->Received;
        ULONG e;
        if (kind & 1) {
            ULONG type = (kind >> 1) & 3;
            const ULONG target = (kind >> 3) & 3;
            e = FwUploadHeader(up, target, 1, &type, (kind & 0x20) ? static_cast<ULONG>(n % 8) : 4);
            if (e == FW_ERR_NONE) ++accepted;
        } else if (kind & 8) {
            const std::string r = HexRecord(bytes, n);
            e = FwUploadData(up, r.data(), static_cast<ULONG>(r.size()));
        } else {
            e = FwUploadData(up, bytes, static_cast<ULONG>(n));
            if (e == FW_ERR_NONE && up->FileType == FW_FILE_RAW &&
                (up->Received != before + n || std::memcmp(up->Image + before, bytes, n) != 0))
                std::abort();
        }
        const FW_UPDATE_STATE s = FwUploadStatus(up);
        if (s.State > FW_STATE_FINISHED || s.State == FW_STATE_NOT_LOADED) std::abort();
        if (up->Image && up->Received > up->ImageSize) std::abort();
        if (s.State == FW_STATE_FINISHED && up->Image) std::abort();
        if (e != FW_ERR_NONE && e != FW_ERR_TARGET && s.State != FW_STATE_FINISHED) std::abort();
        if (e != FW_ERR_NONE && s.Error != e) std::abort();
        if (g_finals > accepted) std::abort();
    }
    FwUploadDestroy(up);
    if (g_finals != accepted) std::abort();
    return 0;
}
