/*
 * Keeps an in-memory stream as one byte string and a position that stays within 0..Size after
 * every call.
 */
#include "rtl/Classes.h"

#include <algorithm>
#include <cstring>

namespace rtl {

void TMemoryStream::SetSize(int64_t NewSize) {
    data_.resize(static_cast<size_t>(std::max<int64_t>(NewSize, 0)));
    pos_ = std::min(pos_, Size());
}

void TMemoryStream::SetPosition(int64_t Pos) { pos_ = std::clamp<int64_t>(Pos, 0, Size()); }

size_t TMemoryStream::Read(void* Buffer, size_t Count) {
    // The subtraction cannot wrap because pos_ never passes the size: with 10 bytes and position
    // 8, a request for 5 copies 2.
    const size_t n = std::min(Count, data_.size() - static_cast<size_t>(pos_));
    if (n) std::memcpy(Buffer, data_.data() + pos_, n);
    pos_ += static_cast<int64_t>(n);
    return n;
}

size_t TMemoryStream::Write(const void* Buffer, size_t Count) {
    const size_t end = static_cast<size_t>(pos_) + Count;
    if (end > data_.size()) data_.resize(end);
    if (Count) std::memcpy(data_.data() + pos_, Buffer, Count);
    pos_ = static_cast<int64_t>(end);
    return Count;
}

}  // namespace rtl
