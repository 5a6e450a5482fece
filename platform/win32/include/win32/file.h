// Disk files: CreateFileW on a path that names no device opens a file of
// the host. A Windows path ("C:\...", also "\\?\C:\...") names its host file
// on the machine's drives (win32/folders.h); any other name is a host path.
// Reads and writes are synchronous; ReadFile and WriteFile are those of
// win32/pipe.h (an OVERLAPPED gives the offset, and the call still waits).
// Share modes are not enforced.
#pragma once

#include "base/types.h"
#include "win32/device.h"

using PLARGE_INTEGER = LARGE_INTEGER*;

constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;

// FALSE with ERROR_INVALID_HANDLE for a handle that is no disk file.
BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);
// ERROR_NEGATIVE_SEEK for a position before the start (the pointer stays),
// ERROR_INVALID_PARAMETER for another move method.
BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                      DWORD dwMoveMethod);

namespace win32 {

// The disk-file half of CreateFileW: dwFlagsAndAttributes may not hold
// FILE_FLAG_OVERLAPPED (ERROR_NOT_SUPPORTED); a folder cannot be opened
// (ERROR_ACCESS_DENIED). A missing file is ERROR_FILE_NOT_FOUND, a missing
// folder on its path ERROR_PATH_NOT_FOUND; CREATE_NEW on an existing file
// ERROR_FILE_EXISTS; CREATE_ALWAYS and OPEN_ALWAYS on one succeed and set
// ERROR_ALREADY_EXISTS (else the last error is 0); TRUNCATE_EXISTING needs
// GENERIC_WRITE (ERROR_INVALID_PARAMETER).
HANDLE create_disk_file(std::u16string_view name, DWORD access, DWORD disposition, DWORD flags);

}  // namespace win32
