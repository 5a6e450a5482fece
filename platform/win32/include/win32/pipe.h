// Anonymous pipes, and ReadFile / WriteFile on every handle kind that
// derives from win32::FileObject.
//
// A pipe is a host pipe: its ends are host descriptors (close-on-exec), so
// a child process started with CreateProcessW (win32/process.h) gets one as
// its standard input, output or error. ReadFile blocks until data arrives
// and fails with ERROR_BROKEN_PIPE once every write end is closed and the
// pipe is empty; WriteFile fails with ERROR_NO_DATA once the read ends are
// gone. PeekNamedPipe never blocks. Pipe ends are synchronous: an
// OVERLAPPED argument is ERROR_INVALID_PARAMETER. The inherit flag
// (SECURITY_ATTRIBUTES, SetHandleInformation) is kept per pipe end.
//
// Adding a file kind (device files):
//   class DeviceFile : public win32::FileObject {
//       BOOL read_file(void*, DWORD, DWORD*, OVERLAPPED*) override;
//       BOOL write_file(const void*, DWORD, DWORD*, OVERLAPPED*) override;
//   };
// ReadFile and WriteFile then dispatch to it.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "win32/handle.h"

struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

constexpr DWORD HANDLE_FLAG_INHERIT = 0x00000001;
constexpr DWORD HANDLE_FLAG_PROTECT_FROM_CLOSE = 0x00000002;

namespace win32 {

// A handle kind that ReadFile and WriteFile work on. Both set the last
// error and return FALSE on failure.
class FileObject : public Object {
public:
    virtual BOOL read_file(void* buffer, DWORD count, DWORD* done, OVERLAPPED* overlapped) = 0;
    virtual BOOL write_file(const void* buffer, DWORD count, DWORD* done, OVERLAPPED* overlapped) = 0;
    // The host descriptor a child process can get as a standard handle;
    // -1 when there is none.
    virtual int host_fd() const { return -1; }
    // Whether a child process started with inherited handles gets it.
    virtual bool inheritable() const { return false; }
    virtual void set_inheritable(bool inherit) { (void)inherit; }
    // DuplicateHandle into another process of the machine (its host pid):
    // *out is the new handle's value there. Only kinds the machine knows
    // (device files) cross: ERROR_NOT_SUPPORTED for the rest.
    virtual DWORD duplicate_into(DWORD pid, ACCESS_MASK desired, bool same_access, HANDLE* out) {
        (void)pid, (void)desired, (void)same_access, (void)out;
        return ERROR_NOT_SUPPORTED;
    }
};

class PipeEnd : public FileObject {
public:
    PipeEnd(int fd, bool read_end, bool inherit);
    ~PipeEnd() override;
    const char* type_name() const override { return "Pipe"; }

    BOOL read_file(void* buffer, DWORD count, DWORD* done, OVERLAPPED* overlapped) override;
    BOOL write_file(const void* buffer, DWORD count, DWORD* done, OVERLAPPED* overlapped) override;
    // Copies up to size bytes without consuming them; total: all bytes the
    // pipe holds. FALSE (ERROR_BROKEN_PIPE) when it is empty and every write
    // end is closed.
    BOOL peek(void* buffer, DWORD size, DWORD* copied, DWORD* total);

    int host_fd() const override { return fd_; }
    bool inheritable() const override;
    void set_inheritable(bool inherit) override;
    bool read_end() const { return read_end_; }

private:
    const int fd_;
    const bool read_end_;
    mutable std::mutex m_;
    bool inherit_;        // m_
    std::string peeked_;  // m_: bytes taken from the pipe by peek, read first
};

}  // namespace win32

// nSize is a hint and is ignored (the host's pipe size, 64 KB).
BOOL CreatePipe(PHANDLE hReadPipe, PHANDLE hWritePipe, LPSECURITY_ATTRIBUTES lpPipeAttributes, DWORD nSize);
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped);
// Byte-mode pipes: lpBytesLeftThisMessage is always 0.
BOOL PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                   LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage);
// HANDLE_FLAG_INHERIT on pipe ends; other kinds are never inherited by a
// child process and accept the call unchanged.
BOOL SetHandleInformation(HANDLE hObject, DWORD dwMask, DWORD dwFlags);
BOOL GetHandleInformation(HANDLE hObject, LPDWORD lpdwFlags);
