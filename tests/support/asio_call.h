// One function of the ASIO device as the library calls it: an overlapped
// request waited for; the Win32 error (0 when it succeeded).
#pragma once

#include <cstdint>

#include "tavrinzx8/asio_device.h"
#include "win32/device.h"
#include "win32/synch.h"

namespace asiocall {

inline DWORD Call(HANDLE h, uint32_t fn, const void* in, DWORD inLength, void* out, DWORD outLength,
                  DWORD* got = nullptr) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD done = 0;
    BOOL ok = DeviceIoControl(h, AsioFunctionCode(fn, in != nullptr, out != nullptr), const_cast<void*>(in), inLength,
                              out, outLength, &done, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(h, &ov, &done, TRUE);
    const DWORD error = ok ? 0 : GetLastError();
    CloseHandle(ov.hEvent);
    if (got) *got = done;
    return error;
}

}  // namespace asiocall
