// The service's port to the core-interface library: the four calls it
// makes, in the library's own types (coreif/dcif.h: the card handle, the
// device record and the event codes).
//
// The library itself is not part of the service; the program runs with
// the port over it (svcLibraryCoreIf, set by svcSetCoreIf at the start).
// Until one is set, svcCoreIf() is the absent library:
// dcif_Init answers DCIF_ERR_NOT_AVAILABLE and nothing else happens, so the
// start-up reports the core interface as failed.
#pragma once

#include <string>

#include <windows.h>
#include "coreif/dcif.h"

// The event name for 0 to 8, else empty.
const wchar_t* DcifEventName(DWORD Event);

// The port's own result of the absent library.
inline constexpr int DCIF_ERR_NOT_AVAILABLE = -9;

class IDvCoreIf {
public:
    virtual ~IDvCoreIf() = default;
    virtual int dcif_Init(DWORD* Version) = 0;
    // Events 1 or 7 for the present cards may come before the return.
    virtual int dcif_RegisterCallback(dcif_EventCallback Callback, void* User, DWORD Flag) = 0;
    virtual int dcif_UnregisterCallback(dcif_EventCallback Callback, void* User) = 0;
    virtual int dcif_Done() = 0;
    // The result code's text.
    virtual std::wstring ResultText(int Result) = 0;
};

IDvCoreIf& svcCoreIf();
// nullptr: back to the absent library.
void svcSetCoreIf(IDvCoreIf* CoreIf);

// The port over the core-interface library (coreif/): card handles are the
// library's card objects; the program sets it at its start.
IDvCoreIf& svcLibraryCoreIf();
