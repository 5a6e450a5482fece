/*
 * Runs Win32 anonymous pipes on top of host pipes. CreatePipe wraps the two descriptors of one
 * host pipe in two separate objects, and the exported calls find the object behind a handle and
 * pass the work to it. A peek has to take bytes off the host pipe, so it parks them in peeked_,
 * and a read hands those out before it touches the descriptor again. The mutex guards that buffer
 * and the inherit flag, which process creation consults when it picks a child's standard streams.
 */
#include "win32/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "process_internal.h"

namespace win32 {

PipeEnd::PipeEnd(int fd, bool read_end, bool inherit) : fd_(fd), read_end_(read_end), inherit_(inherit) {}

// The object owns its descriptor. Closing the last copy of a write end is what lets the reader see
// the end of the data.
PipeEnd::~PipeEnd() { ::close(fd_); }

bool PipeEnd::inheritable() const {
    std::lock_guard g(m_);
    return inherit_;
}

void PipeEnd::set_inheritable(bool inherit) {
    std::lock_guard g(m_);
    inherit_ = inherit;
}

BOOL PipeEnd::read_file(void* buffer, DWORD count, DWORD* done, OVERLAPPED* overlapped) {
    if (done) *done = 0;
    if (overlapped || !read_end_) {
        SetLastError(overlapped ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // A host read of 0 bytes may return 0, which the loop below would take for a closed pipe.
    if (count == 0) return TRUE;
    {
        std::lock_guard g(m_);
        if (!peeked_.empty()) {
            // Parked bytes go out alone: with 4 parked and a count of 10 the call returns 4 and
            // does not wait on the host pipe for the rest.
            const size_t n = std::min<size_t>(count, peeked_.size());
            std::memcpy(buffer, peeked_.data(), n);
            peeked_.erase(0, n);
            if (done) *done = static_cast<DWORD>(n);
            return TRUE;
        }
    }
    // The mutex is free again here, so a read that blocks for data does not hold up a peek or a
    // flag change on another thread.
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, count);
        if (n > 0) {
            if (done) *done = static_cast<DWORD>(n);
            return TRUE;
        }
        // End of file means no write end is open any more; Win32 reports that as an error, not as
        // an empty success.
        if (n == 0) {
            SetLastError(ERROR_BROKEN_PIPE);
            return FALSE;
        }
        if (errno != EINTR) {
            SetLastError(error_from_errno(errno));
            return FALSE;
        }
    }
}

BOOL PipeEnd::write_file(const void* buffer, DWORD count, DWORD* done, OVERLAPPED* overlapped) {
    if (done) *done = 0;
    if (overlapped || read_end_) {
        SetLastError(overlapped ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // A closed read end raises SIGPIPE: keep it blocked on this thread and
    // take it off again, so the caller only sees the error.
    sigset_t pipe_set, old_set, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    sigpending(&pending);
    // A SIGPIPE that was already pending belongs to someone else and must survive, so the drain
    // below is skipped for it.
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

    const auto* p = static_cast<const char*>(buffer);
    DWORD written = 0;
    int err = 0;
    // The host may accept part of the data, so the loop goes on from there. After an error the
    // caller still learns how much went out.
    while (written < count) {
        const ssize_t n = ::write(fd_, p + written, count - written);
        if (n >= 0) {
            written += static_cast<DWORD>(n);
        } else if (errno != EINTR) {
            err = errno;
            break;
        }
    }
    if (err == EPIPE && !was_pending) {
        const timespec zero{};
        // Takes the signal of the failed write without waiting. This has to come before the old
        // mask is restored, or the signal would be delivered at that moment.
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    if (done) *done = written;
    if (err) {
        SetLastError(error_from_errno(err));
        return FALSE;
    }
    return TRUE;
}

BOOL PipeEnd::peek(void* buffer, DWORD size, DWORD* copied, DWORD* total) {
    if (copied) *copied = 0;
    if (total) *total = 0;
    if (!read_end_) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    std::lock_guard g(m_);
    // Polling comes before counting: once a hang-up is seen no writer can add data, so a count of
    // 0 is final. In the other order, bytes written just before the close could be missed.
    pollfd pfd{fd_, POLLIN, 0};
    while (::poll(&pfd, 1, 0) < 0) {
        if (errno != EINTR) {
            SetLastError(error_from_errno(errno));
            return FALSE;
        }
    }
    int avail = 0;
    if (::ioctl(fd_, FIONREAD, &avail) < 0) {
        SetLastError(error_from_errno(errno));
        return FALSE;
    }
    if (avail == 0 && peeked_.empty() && (pfd.revents & (POLLHUP | POLLERR))) {
        SetLastError(ERROR_BROKEN_PIPE);
        return FALSE;
    }
    // With size 10, 4 bytes parked and 20 in the pipe, this takes 6 more; 10 are then copied and
    // the total is 10 + 14 = 24.
    if (buffer && size > peeked_.size() && avail > 0) {
        // Host pipes cannot be read without consuming: keep what was taken.
        std::string more(std::min<size_t>(static_cast<size_t>(avail), size - peeked_.size()), '\0');
        const ssize_t n = ::read(fd_, more.data(), more.size());
        if (n > 0) {
            peeked_.append(more.data(), static_cast<size_t>(n));
            avail -= static_cast<int>(n);
        }
    }
    if (buffer && size) {
        const size_t n = std::min<size_t>(size, peeked_.size());
        std::memcpy(buffer, peeked_.data(), n);
        if (copied) *copied = static_cast<DWORD>(n);
    }
    if (total) *total = static_cast<DWORD>(peeked_.size() + static_cast<size_t>(avail));
    return TRUE;
}

}  // namespace win32

BOOL CreatePipe(PHANDLE hReadPipe, PHANDLE hWritePipe, LPSECURITY_ATTRIBUTES lpPipeAttributes, DWORD nSize) {
    (void)nSize;
    if (!hReadPipe || !hWritePipe) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0) {
        SetLastError(win32::error_from_errno(errno));
        return FALSE;
    }
    // Inheritance is kept as a flag in the object. The descriptors themselves stay close-on-exec.
    const bool inherit = lpPipeAttributes && lpPipeAttributes->bInheritHandle;
    *hReadPipe = win32::insert_handle(std::make_shared<win32::PipeEnd>(fds[0], true, inherit), GENERIC_READ);
    *hWritePipe = win32::insert_handle(std::make_shared<win32::PipeEnd>(fds[1], false, inherit), GENERIC_WRITE);
    return TRUE;
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped) {
    auto f = win32::lookup_or_fail<win32::FileObject>(hFile);
    if (!f) return FALSE;
    return f->read_file(lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped) {
    auto f = win32::lookup_or_fail<win32::FileObject>(hFile);
    if (!f) return FALSE;
    return f->write_file(lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped);
}

BOOL PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                   LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage) {
    auto p = win32::lookup_or_fail<win32::PipeEnd>(hNamedPipe);
    if (!p) return FALSE;
    // The pipe is a plain byte stream, so there is no rest of a message to report.
    if (lpBytesLeftThisMessage) *lpBytesLeftThisMessage = 0;
    return p->peek(lpBuffer, nBufferSize, lpBytesRead, lpTotalBytesAvail);
}

BOOL SetHandleInformation(HANDLE hObject, DWORD dwMask, DWORD dwFlags) {
    auto obj = win32::lookup_handle(hObject);
    if (!obj) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The flag changes only when the mask selects it. Objects that are not files accept the call
    // without effect.
    if (auto f = std::dynamic_pointer_cast<win32::FileObject>(obj); f && (dwMask & HANDLE_FLAG_INHERIT))
        f->set_inheritable((dwFlags & HANDLE_FLAG_INHERIT) != 0);
    return TRUE;
}

BOOL GetHandleInformation(HANDLE hObject, LPDWORD lpdwFlags) {
    auto obj = win32::lookup_handle(hObject);
    if (!obj || !lpdwFlags) {
        SetLastError(obj ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto f = std::dynamic_pointer_cast<win32::FileObject>(obj);
    *lpdwFlags = f && f->inheritable() ? HANDLE_FLAG_INHERIT : 0;
    return TRUE;
}
