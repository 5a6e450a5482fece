// Byte streams and text lines: the in-memory stream that readers load from
// and write to, and the list of text lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rtl/Exception.h"

namespace rtl {

// A file that cannot be opened for reading / created for writing.
class EFOpenError : public Exception {
public:
    using Exception::Exception;
};
class EFCreateError : public Exception {
public:
    using Exception::Exception;
};

// A list of text lines (the platform's string list).
using TStringList = std::vector<std::wstring>;

class TStream {
public:
    virtual ~TStream() = default;
    virtual int64_t Size() const = 0;
    // Grows (zero-filled) or cuts the stream; the position stays unless it
    // lies past the new end.
    virtual void SetSize(int64_t NewSize) = 0;
    virtual int64_t Position() const = 0;
    // Clamped to 0..Size.
    virtual void SetPosition(int64_t Pos) = 0;
    // Bytes read (fewer at the end) / written (the stream grows).
    virtual size_t Read(void* Buffer, size_t Count) = 0;
    virtual size_t Write(const void* Buffer, size_t Count) = 0;
};

class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::string_view bytes) : data_(bytes) {}

    int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
    void SetSize(int64_t NewSize) override;
    int64_t Position() const override { return pos_; }
    void SetPosition(int64_t Pos) override;
    size_t Read(void* Buffer, size_t Count) override;
    size_t Write(const void* Buffer, size_t Count) override;

    const std::string& Bytes() const { return data_; }

private:
    std::string data_;
    int64_t pos_ = 0;
};

}  // namespace rtl
