// Device files: CreateFileW on "\\.\name" and on device-interface paths
// ("\\?\ROOT#...#{class}\ref"), DeviceIoControl, ReadFile / ReadFileEx /
// WriteFile on them, GetOverlappedResult, CancelIo / CancelIoEx. CloseHandle
// and DuplicateHandle are the handle core's (win32/handle.h): handles made
// by DuplicateHandle share one file object, also those it makes in another
// process of the machine (through simhost only: the in-process machine
// serves no other process); the last CloseHandle of any of them closes it
// on the machine (the driver sees CLEANUP from that process, and CLOSE once
// its requests are done).
//
// The requests reach the machine through the process's device transport
// (win32/device_transport.h): directly when the machine runs in this process,
// else through simhost. Both behave the same; see the transport's header for
// how buffers travel.
//
// Overlapped I/O (FILE_FLAG_OVERLAPPED), as on Windows:
//   - DeviceIoControl / ReadFile / WriteFile return FALSE with ERROR_IO_PENDING
//     for a request the driver pended; the OVERLAPPED's event (reset when the
//     request starts) is set when it ends, and GetOverlappedResult gives
//     its result. A request that ends at once returns its result; its event
//     is set unless it failed (an error status), and then it is not set.
//   - ReadFileEx queues its completion routine to the calling thread when
//     the read ends (also at once), unless ReadFileEx itself fails; the
//     routine runs in that thread's next alertable wait (SleepEx,
//     WaitForSingleObjectEx, ...). The OVERLAPPED's hEvent is the caller's.
//   - An OVERLAPPED must stay alive, and may not be reused, until its request
//     ended. The OVERLAPPED argument is required on an overlapped handle
//     (ERROR_INVALID_PARAMETER without it).
// A synchronous DeviceIoControl needs lpBytesReturned (ERROR_INVALID_PARAMETER
// without it, the request unsent); a handle that is not a device file fails
// the calls with ERROR_INVALID_HANDLE.
// Errors are the NTSTATUS translation of win32/rtlerror.h; a warning status
// (STATUS_BUFFER_OVERFLOW) fails the call with its code (ERROR_MORE_DATA)
// while the byte count and the output are given.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/ntstatus.h"
#include "win32/handle.h"
#include "win32/pipe.h"

struct OVERLAPPED {
    ULONG_PTR Internal;      // the status (STATUS_PENDING while the request runs)
    ULONG_PTR InternalHigh;  // the byte count
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
};
static_assert(sizeof(OVERLAPPED) == 32);

using LPOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD dwErrorCode, DWORD dwNumberOfBytesTransfered,
                                                 LPOVERLAPPED lpOverlapped);

constexpr DWORD FILE_SHARE_READ = 0x00000001;
constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
constexpr DWORD FILE_SHARE_DELETE = 0x00000004;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000;
constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000u;

inline bool HasOverlappedIoCompleted(const OVERLAPPED* lpOverlapped) {
    return static_cast<NTSTATUS>(__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE)) != STATUS_PENDING;
}

namespace win32 {

class DeviceChannel;
struct PendingIo;

// A device file: the handle kind that CreateFileW makes for devices.
class DeviceFile : public FileObject {
public:
    DeviceFile(std::shared_ptr<DeviceChannel> channel, bool overlapped, std::u16string path);
    ~DeviceFile() override;
    const char* type_name() const override { return "File"; }
    void on_last_handle_closed() override;
    DWORD duplicate_into(DWORD pid, ACCESS_MASK desired, bool same_access, HANDLE* out) override;

    BOOL read_file(void* buffer, DWORD count, DWORD* done, OVERLAPPED* overlapped) override;
    BOOL write_file(const void* buffer, DWORD count, DWORD* done, OVERLAPPED* overlapped) override;
    BOOL device_io_control(DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned,
                           OVERLAPPED* overlapped);
    BOOL read_file_ex(void* buffer, DWORD count, OVERLAPPED* overlapped, LPOVERLAPPED_COMPLETION_ROUTINE routine);
    BOOL overlapped_result(OVERLAPPED* overlapped, DWORD* transferred, BOOL wait);
    BOOL cancel(OVERLAPPED* overlapped, bool all_threads);

    bool overlapped() const { return overlapped_; }
    const std::u16string& path() const { return path_; }
    // The file's channel; nullptr once the handle is closed.
    std::shared_ptr<DeviceChannel> channel() const;

private:
    friend struct PendingIo;
    BOOL start(UCHAR major, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* done,
               OVERLAPPED* overlapped, LPOVERLAPPED_COMPLETION_ROUTINE routine);
    void finished(OVERLAPPED* overlapped);

    const bool overlapped_;
    const std::u16string path_;
    mutable std::mutex lock_;
    std::shared_ptr<DeviceChannel> channel_;                             // lock_
    std::unordered_map<OVERLAPPED*, std::shared_ptr<PendingIo>> pending_;  // lock_
};

}  // namespace win32

// lpFileName: "\\.\name" (the link "\DosDevices\name") or an interface path
// "\\?\..." as SetupDiGetDeviceInterfaceDetailW gives it. Only
// OPEN_EXISTING applies to devices (others: ERROR_INVALID_PARAMETER). Other
// paths, "\\?\C:\..." among them, open disk files (win32/file.h).
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
namespace win32 {
// The native open beneath CreateFileW, with a counted name as the native
// call's object name is counted: name, which may hold NULs, is opened
// relative to root, a device file of CreateFileW (the object name "\\x"
// under root's path). A kernel-streaming pin's create name is such a name:
// the pin's name string followed by the binary connection record and data
// format. The new handle's access is access; flags: FILE_FLAG_OVERLAPPED.
// Returns the open's status (the Win32 error is also set on failure).
NTSTATUS create_file_relative(HANDLE root, std::u16string_view name, DWORD access, DWORD flags, HANDLE* out);
}  // namespace win32

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);
BOOL ReadFileEx(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPOVERLAPPED lpOverlapped,
                LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine);
BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait);
// The calling thread's requests on the handle's file.
BOOL CancelIo(HANDLE hFile);
// Every request on the file (lpOverlapped nullptr), or the one with that
// OVERLAPPED; FALSE with ERROR_NOT_FOUND when there is none.
BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);
