#include "win32/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>

#include "base/text.h"
#include "process_internal.h"
#include "win32/folders.h"

namespace win32 {
namespace {

class DiskFile : public FileObject {
public:
    explicit DiskFile(int fd) : fd_(fd) {}
    ~DiskFile() override { ::close(fd_); }
    const char* type_name() const override { return "File"; }

    BOOL read_file(void* buffer, DWORD count, DWORD* done, OVERLAPPED* overlapped) override {
        return transfer(buffer, count, done, overlapped, false);
    }
    BOOL write_file(const void* buffer, DWORD count, DWORD* done, OVERLAPPED* overlapped) override {
        return transfer(const_cast<void*>(buffer), count, done, overlapped, true);
    }

    BOOL size(LARGE_INTEGER* out) const {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return fail(errno);
        out->QuadPart = st.st_size;
        return TRUE;
    }

    BOOL seek(LONGLONG distance, DWORD method, LARGE_INTEGER* out) {
        int whence = SEEK_SET;
        switch (method) {
            case FILE_BEGIN: whence = SEEK_SET; break;
            case FILE_CURRENT: whence = SEEK_CUR; break;
            case FILE_END: whence = SEEK_END; break;
            default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
        }
        const off_t at = ::lseek(fd_, static_cast<off_t>(distance), whence);
        if (at < 0) {
            if (errno == EINVAL) {
                SetLastError(ERROR_NEGATIVE_SEEK);
                return FALSE;
            }
            return fail(errno);
        }
        if (out) out->QuadPart = at;
        return TRUE;
    }

private:
    static BOOL fail(int err) {
        SetLastError(err == EBADF ? ERROR_ACCESS_DENIED : error_from_errno(err));
        return FALSE;
    }

    // Moves count bytes at the file pointer, or at the OVERLAPPED's offset
    // (and the pointer then follows); a read stops early only at the end.
    BOOL transfer(void* buffer, DWORD count, DWORD* done, OVERLAPPED* overlapped, bool write) {
        if (done) *done = 0;
        if (!done && !overlapped) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (overlapped &&
            ::lseek(fd_, static_cast<off_t>((static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset),
                    SEEK_SET) < 0)
            return fail(errno);
        auto* p = static_cast<char*>(buffer);
        DWORD moved = 0;
        int err = 0;
        while (moved < count) {
            const ssize_t n = write ? ::write(fd_, p + moved, count - moved) : ::read(fd_, p + moved, count - moved);
            if (n > 0) {
                moved += static_cast<DWORD>(n);
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                err = errno;
                break;
            }
        }
        if (done) *done = moved;
        if (overlapped) {
            overlapped->Internal = err ? static_cast<ULONG_PTR>(STATUS_UNSUCCESSFUL) : STATUS_SUCCESS;
            overlapped->InternalHigh = moved;
        }
        if (err) return fail(err);
        if (overlapped && !write && moved == 0 && count > 0) {
            SetLastError(ERROR_HANDLE_EOF);
            return FALSE;
        }
        return TRUE;
    }

    const int fd_;
};

// The host file a name stands for.
std::filesystem::path host_file(std::u16string_view name) {
    if (name.starts_with(u"\\\\?\\")) name.remove_prefix(4);
    std::filesystem::path host = host_path(name);
    return host.empty() ? std::filesystem::path(base::to_utf8(name)) : host;
}

DWORD open_error(int err, const std::filesystem::path& file) {
    if (err == ENOENT) {
        std::error_code ec;
        const auto parent = file.parent_path();
        return parent.empty() || std::filesystem::is_directory(parent, ec) ? ERROR_FILE_NOT_FOUND
                                                                           : ERROR_PATH_NOT_FOUND;
    }
    if (err == EEXIST) return ERROR_FILE_EXISTS;
    if (err == EISDIR) return ERROR_ACCESS_DENIED;
    return error_from_errno(err);
}

}  // namespace

HANDLE create_disk_file(std::u16string_view name, DWORD access, DWORD disposition, DWORD flags) {
    if (flags & FILE_FLAG_OVERLAPPED) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    const bool reads = (access & (GENERIC_READ | GENERIC_ALL)) != 0;
    const bool writes = (access & (GENERIC_WRITE | GENERIC_ALL)) != 0;
    if (disposition == TRUNCATE_EXISTING && !writes) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::filesystem::path file = host_file(name);
    std::error_code ec;
    const bool existed = std::filesystem::exists(file, ec);
    if (existed && std::filesystem::is_directory(file, ec)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    int o = O_CLOEXEC | (writes ? (reads ? O_RDWR : O_WRONLY) : O_RDONLY);
    switch (disposition) {
        case CREATE_NEW: o |= O_CREAT | O_EXCL; break;
        case CREATE_ALWAYS: o |= O_CREAT | O_TRUNC; break;
        case OPEN_ALWAYS: o |= O_CREAT; break;
        case TRUNCATE_EXISTING: o |= O_TRUNC; break;
        default: break;
    }
    const int fd = ::open(file.c_str(), o, 0644);
    if (fd < 0) {
        SetLastError(open_error(errno, file));
        return INVALID_HANDLE_VALUE;
    }
    const bool kept = existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS);
    SetLastError(kept ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return insert_handle(std::make_shared<DiskFile>(fd), access ? access : GENERIC_ALL);
}

}  // namespace win32

BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
    auto f = win32::lookup_or_fail<win32::DiskFile>(hFile);
    if (!f) return FALSE;
    if (!lpFileSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return f->size(lpFileSize);
}

BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                      DWORD dwMoveMethod) {
    auto f = win32::lookup_or_fail<win32::DiskFile>(hFile);
    if (!f) return FALSE;
    return f->seek(liDistanceToMove.QuadPart, dwMoveMethod, lpNewFilePointer);
}
