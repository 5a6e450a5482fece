#include "controlpanel/bufstream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <windows.h>
#include "controlpanel/Classes.h"

namespace {

std::wstring errnoText(int e) { return base::to_wide(std::strerror(e)); }

}  // namespace

TBufFileStream::TBufFileStream(const std::filesystem::path& Fln, uint16_t /*Mode*/) {
    hF_ = ::open(Fln.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (hF_ >= 0 && (::fstat(hF_, &st) != 0 || S_ISDIR(st.st_mode))) {
        const int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(hF_);
        hF_ = -1;
        errno = e;
    }
    if (hF_ < 0)
        throw EFOpenError(L"Cannot open file \"" + base::to_wide(Fln.string()) + L"\". " + errnoText(errno));
    fileSize_ = st.st_size;
    SetBufferSize(65536);
}

TBufFileStream::~TBufFileStream() {
    if (hF_ >= 0) ::close(hF_);
}

void TBufFileStream::SetBufferSize(int64_t Size) {
    hM_.assign(static_cast<size_t>(std::max<int64_t>(Size, 1)), 0);
    fileSeek(0);
    BytesToEoB_ = 0;
    fEOF_ = fileSize_ == 0;
}

void TBufFileStream::fileSeek(int64_t pos) {
    if (::lseek(hF_, pos, SEEK_SET) < 0) throw EReadError(L"Stream seek error: " + errnoText(errno));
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
                const ssize_t n = ::read(hF_, hM_.data() + got, static_cast<size_t>(want - got));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) throw EReadError(L"Stream read error: " + errnoText(errno));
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
