// TDfwReader: checks a firmware container (".dfw") whole, then hands its
// pieces one at a time, in file order, to its owner's data procedure.
//
// Container (little-endian 32-bit fields): "DVFW", the file length, the
// checksum, then records (a 4-byte length and that many bytes) up to the
// end of the file. The first record is the sub-file type (passed on
// unread); every later one is a zlib stream whose inflated bytes are
// sub-records: a 4-byte head whose first byte is the data length, then the
// data. The checksum is CRC-32 over the records' data bytes, of each record
// only the first (length mod 65536) bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "controlpanel/Classes.h"
#include "controlpanel/bufstream.h"

struct TDataBlock {
    uint32_t DataLen;
    const uint8_t* pData;
};
using PDataBlock = TDataBlock*;
// Called on the thread that runs Action; pData is valid during the call only.
using TDataProc = std::function<void(PDataBlock pBlock)>;

class EDcs2DfwException : public Exception {
public:
    using Exception::Exception;
};
class EInvalidParameter : public EDcs2DfwException {
public:
    using EDcs2DfwException::EDcs2DfwException;
};
class EInvalidFile : public EDcs2DfwException {
public:
    using EDcs2DfwException::EDcs2DfwException;
};
class ECorruptedFile : public EDcs2DfwException {
public:
    using EDcs2DfwException::EDcs2DfwException;
};
class EInvalidFileLength : public ECorruptedFile {
public:
    using ECorruptedFile::ECorruptedFile;
};
class EUnexpectedEof : public ECorruptedFile {
public:
    using ECorruptedFile::ECorruptedFile;
};
class ECrcError : public ECorruptedFile {
public:
    using ECorruptedFile::ECorruptedFile;
};

class TDfwReader {
public:
    // The largest inflated record accepted.
    static constexpr size_t kMaxUnpackedRecord = 64u << 20;

    // Raises EInvalidParameter "Invalid Parameter." without a data
    // procedure; an unreadable file raises the stream's EFOpenError.
    TDfwReader(const std::filesystem::path& SrcFln, TDataProc DataProc);
    virtual ~TDfwReader();
    TDfwReader(const TDfwReader&) = delete;
    TDfwReader& operator=(const TDfwReader&) = delete;

    // Validates the whole file, then dispatches; raises on any fault.
    void Action();

protected:
    // Reads one record into the record buffer; 0 at the end of the records.
    virtual uint32_t ReadRecord(TDataBlock& Block);
    // Inflates a record and hands over each of its sub-records.
    virtual void UnpackRecord(const TDataBlock& Block);

private:
    TDataProc fDataProc;
    std::unique_ptr<TBufFileStream> hDfwF;
    uint32_t Crc32 = 0;
    std::unique_ptr<uint8_t[]> DataBuf;
    uint32_t MaxDataBufLen = 0;
};
