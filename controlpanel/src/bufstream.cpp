#include "controlpanel/bufstream.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "controlpanel/Classes.h"

namespace {

// The system's text for the last error, without its line end.
std::wstring lastErrorText() {
    const DWORD code = GetLastError();
    WCHAR text[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                             512, nullptr);
    while (n > 0 && (text[n - 1] == u'\r' || text[n - 1] == u'\n')) --n;
    if (n == 0) return L"System error " + std::to_wstring(code) + L".";
    return base::to_wide(std::u16string_view(text, n));
}

}  // namespace

TBufFileStream::TBufFileStream(const std::filesystem::path& Fln, uint16_t /*Mode*/) {
    const std::u16string name = base::to_u16(Fln.string());
    hF_ = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                      nullptr);
    LARGE_INTEGER size{};
    if (hF_ != INVALID_HANDLE_VALUE && !GetFileSizeEx(hF_, &size)) {
        const DWORD e = GetLastError();
        CloseHandle(hF_);
        hF_ = INVALID_HANDLE_VALUE;
        SetLastError(e);
    }
    if (hF_ == INVALID_HANDLE_VALUE)
        throw EFOpenError(L"Cannot open file \"" + base::to_wide(Fln.string()) + L"\". " + lastErrorText());
    fileSize_ = size.QuadPart;
    SetBufferSize(65536);
}

TBufFileStream::~TBufFileStream() {
    if (hF_ != INVALID_HANDLE_VALUE) CloseHandle(hF_);
}

void TBufFileStream::SetBufferSize(int64_t Size) {
    hM_.assign(static_cast<size_t>(std::max<int64_t>(Size, 1)), 0);
    fileSeek(0);
    BytesToEoB_ = 0;
    fEOF_ = fileSize_ == 0;
}

void TBufFileStream::fileSeek(int64_t pos) {
    LARGE_INTEGER to{};
    to.QuadPart = pos;
    if (!SetFilePointerEx(hF_, to, nullptr, FILE_BEGIN)) throw EReadError(L"Stream seek error: " + lastErrorText());
    filePos_ = pos;
}

int64_t TBufFileStream::Read(void* Buf, int64_t Size) {
    auto* out = static_cast<uint8_t*>(Buf);
    int64_t done = 0;
    while (done < Size) {
        if (BytesToEoB_ == 0) {
            const int64_t want = std::min<int64_t>(BufferSize(), FileBytesLeft());
            if (want <= 0) {
                fEOF_ = true;
                break;
            }
            int64_t got = 0;
            while (got < want) {
                const DWORD chunk = static_cast<DWORD>(std::min<int64_t>(want - got, 0x40000000));
                DWORD n = 0;
                if (!ReadFile(hF_, hM_.data() + got, chunk, &n, nullptr))
                    throw EReadError(L"Stream read error: " + lastErrorText());
                if (n == 0) break;
                got += n;
            }
            filePos_ += got;
            if (got == 0) {
                // The file shrank under us: what is left is the end.
                fileSize_ = filePos_;
                fEOF_ = true;
                break;
            }
            BytesToEoB_ = got;
            // The buffer holds bytes [filePos_ - got, filePos_); they are
            // delivered from its start.
            bufStart_ = 0;
        }
        const int64_t n = std::min(BytesToEoB_, Size - done);
        std::memcpy(out + done, hM_.data() + bufStart_, static_cast<size_t>(n));
        bufStart_ += n;
        BytesToEoB_ -= n;
        done += n;
    }
    return done;
}

int64_t TBufFileStream::Seek(int64_t Pos, TSeekOrigin Origin) {
    const int64_t logical = Position();
    int64_t target = Pos;
    if (Origin == TSeekOrigin::soCurrent) target = logical + Pos;
    if (Origin == TSeekOrigin::soEnd) target = fileSize_ + Pos;
    if (target < 0) throw EReadError(L"Stream seek error: negative position");
    if (target >= logical && target - logical <= BytesToEoB_) {
        const int64_t skip = target - logical;
        bufStart_ += skip;
        BytesToEoB_ -= skip;
        return target;
    }
    BytesToEoB_ = 0;
    fileSeek(target);
    fEOF_ = filePos_ >= fileSize_;
    return target;
}

int64_t TBufFileStream::Write(const void*, int64_t) {
    throw EInvalidOperation(L"TBufFileStream.Write: Not implemented.");
}

void TBufFileStream::Flush() { throw EInvalidOperation(L"TBufFileStream.Flush: Not implemented."); }
