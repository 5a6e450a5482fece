#include "controlpanel/dcs2dfw_core.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include <windows.h>
#include "controlpanel/crc32.h"

namespace {

uint32_t le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

[[noreturn]] void zlibError(const z_stream& z, int rc) {
    const char* text = z.msg ? z.msg : zError(rc);
    throw EZDecompressionError(base::to_wide(std::string_view(text)));
}

// An inflated record: its bytes are written by the inflater only, so the
// buffer is never cleared first.
struct Unpacked {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
};

// Inflates one whole zlib stream, growing the output as it goes.
Unpacked inflateRecord(const uint8_t* data, uint32_t len) {
    constexpr size_t kMax = TDfwReader::kMaxUnpackedRecord;
    z_stream z{};
    int rc = inflateInit(&z);
    if (rc != Z_OK) zlibError(z, rc);
    Unpacked out;
    size_t cap = 0;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = len;
    for (;;) {
        if (out.size == cap) {
            if (cap > kMax) {
                inflateEnd(&z);
                throw ECorruptedFile(L"Unpacked Record Too Large.");
            }
            // Room for one byte past the limit tells a stream that ends
            // exactly there from one that goes on.
            const size_t grown =
                std::min(cap == 0 ? std::max<size_t>(size_t{len} * 4, 4096) : cap * 2, kMax + 1);
            auto bigger = std::unique_ptr<uint8_t[]>(new uint8_t[grown]);
            if (out.size) std::memcpy(bigger.get(), out.data.get(), out.size);
            out.data = std::move(bigger);
            cap = grown;
        }
        z.next_out = out.data.get() + out.size;
        z.avail_out = static_cast<uInt>(cap - out.size);
        rc = inflate(&z, Z_NO_FLUSH);
        out.size = cap - z.avail_out;
        if (rc == Z_STREAM_END) break;
        if (rc == Z_OK) continue;
        if (rc == Z_BUF_ERROR && z.avail_in != 0 && z.avail_out == 0) continue;
        inflateEnd(&z);
        // Z_BUF_ERROR with all input consumed: the stream was cut short.
        zlibError(z, rc);
    }
    inflateEnd(&z);
    if (out.size > kMax) throw ECorruptedFile(L"Unpacked Record Too Large.");
    return out;
}

}  // namespace

TDfwReader::TDfwReader(const std::filesystem::path& SrcFln, TDataProc DataProc) {
    if (!DataProc) throw EInvalidParameter(L"Invalid Parameter.");
    fDataProc = std::move(DataProc);
    MaxDataBufLen = 1024;
    DataBuf = std::make_unique<uint8_t[]>(MaxDataBufLen);
    hDfwF = std::make_unique<TBufFileStream>(SrcFln, 0);
}

TDfwReader::~TDfwReader() = default;

void TDfwReader::Action() {
    uint8_t head[12] = {};
    const int64_t got = hDfwF->Read(head, sizeof head);
    if (got < 4 || std::memcmp(head, "DVFW", 4) != 0) throw EInvalidFile(L"Invalid Firmware File.");
    if (got < 12 || hDfwF->FileSize() != int64_t{le32(head + 4)}) throw EInvalidFileLength(L"Invalid File Length.");
    const uint32_t stored = le32(head + 8);

    TDataBlock block{};
    Crc32 = 0xFFFFFFFFu;
    while (ReadRecord(block) != 0) {
    }
    if ((Crc32 ^ stored) != 0xFFFFFFFFu) throw ECrcError(L"CRC Error.");

    hDfwF->Seek(12, TSeekOrigin::soBeginning);
    if (ReadRecord(block) == 0) throw EUnexpectedEof(L"Unexpected End of File (SubFileType).");
    fDataProc(&block);
    while (ReadRecord(block) != 0) UnpackRecord(block);
}

uint32_t TDfwReader::ReadRecord(TDataBlock& Block) {
    uint8_t lenBytes[4];
    const int64_t got = hDfwF->Read(lenBytes, 4);
    if (got == 0) return 0;
    if (got < 4) throw EUnexpectedEof(L"Unexpected End of File (Length).");
    const uint32_t len = le32(lenBytes);
    // A length the file cannot hold is refused before anything is allocated.
    if (int64_t{len} > hDfwF->FileSize() - hDfwF->Position()) throw EUnexpectedEof(L"Unexpected End of File (Data).");
    if (len > MaxDataBufLen) {
        DataBuf.reset();
        DataBuf = std::make_unique<uint8_t[]>(len);
        MaxDataBufLen = len;
    }
    if (hDfwF->Read(DataBuf.get(), len) != int64_t{len}) throw EUnexpectedEof(L"Unexpected End of File (Data).");
    Crc32 = UpdateCrc32(Crc32, DataBuf.get(), static_cast<uint16_t>(len & 0xFFFFu));
    Block.DataLen = len;
    Block.pData = DataBuf.get();
    return len;
}

void TDfwReader::UnpackRecord(const TDataBlock& Block) {
    const Unpacked unpacked = inflateRecord(Block.pData, Block.DataLen);
    const uint8_t* bytes = unpacked.data.get();
    size_t offset = 0;
    while (offset < unpacked.size) {
        const size_t left = unpacked.size - offset;
        const uint32_t dataLen = bytes[offset];
        if (left < 4 || left - 4 < dataLen) throw ECorruptedFile(L"Corrupted File (Sub-Record).");
        TDataBlock sub{dataLen, bytes + offset + 4};
        fDataProc(&sub);
        offset += 4 + dataLen;
    }
}
