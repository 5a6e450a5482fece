// The test server's class: a counter that may be aggregated.
#pragma once

#include "com/unknown.h"

inline constexpr CLSID CLSID_TestCounter = {0x6A1E2B30, 0x91C4, 0x4D2E, {0x8F, 0x11, 0x27, 0x5C, 0x9A, 0x03, 0xB4, 0x61}};
inline constexpr IID IID_ICounter = {0x6A1E2B31, 0x91C4, 0x4D2E, {0x8F, 0x11, 0x27, 0x5C, 0x9A, 0x03, 0xB4, 0x61}};

struct ICounter : public IUnknown {
    virtual LONG STDMETHODCALLTYPE Increment() = 0;
    // How often the server's entry point saw DLL_PROCESS_ATTACH.
    virtual LONG STDMETHODCALLTYPE Attaches() = 0;

protected:
    ~ICounter() = default;
};

// String 7 of the server's table.
inline constexpr UINT kTestServerString = 7;
