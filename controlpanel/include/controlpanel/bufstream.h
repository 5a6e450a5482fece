// TBufFileStream: a read-only file stream that reads through a buffer of
// BufferSize bytes (64 KiB by default).
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include <windows.h>

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TBufFileStream {
public:
    // Opens the file read-only (Mode is the open mode; only reading is
    // offered). An unreadable file raises EFOpenError.
    TBufFileStream(const std::filesystem::path& Fln, uint16_t Mode);
    virtual ~TBufFileStream();
    TBufFileStream(const TBufFileStream&) = delete;
    TBufFileStream& operator=(const TBufFileStream&) = delete;

    int64_t FileSize() const { return fileSize_; }
    int64_t BufferSize() const { return static_cast<int64_t>(hM_.size()); }
    // Resizes the buffer, rewinds the file to 0 and empties the buffer.
    void SetBufferSize(int64_t Size);
    // The logical position: the file position less the bytes still waiting
    // in the buffer.
    int64_t Position() const { return filePos_ - BytesToEoB_; }
    bool Eof() const { return fEOF_; }

    // File size minus the underlying file position.
    virtual int64_t FileBytesLeft() const { return fileSize_ - filePos_; }
    // Delivers up to Size bytes; returns the number delivered (fewer only
    // at the end of the file).
    virtual int64_t Read(void* Buf, int64_t Size);
    int64_t Seek(int64_t Pos, TSeekOrigin Origin);
    // Always raise EInvalidOperation: the stream is read-only.
    int64_t Write(const void* Buf, int64_t Size);
    void Flush();

private:
    void fileSeek(int64_t pos);

    HANDLE hF_ = INVALID_HANDLE_VALUE;
    int64_t fileSize_ = 0;
    int64_t filePos_ = 0;
    std::vector<uint8_t> hM_;
    int64_t BytesToEoB_ = 0;
    int64_t bufStart_ = 0;  // offset in hM_ of the next byte to deliver
    bool fEOF_ = false;
};
