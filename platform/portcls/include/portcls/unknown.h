// The kernel's object model under the port class: IUnknown with
// NTSTATUS-returning QueryInterface, interface ids. Objects are
// reference-counted and free themselves with their last Release.
//
// The struct is named PcUnknown so that it never meets a user-mode COM
// IUnknown in one binary; drivers use the Windows names IUnknown and
// PUNKNOWN, which are its aliases.
#pragma once

#include "base/ntstatus.h"
#include "base/types.h"

using IID = GUID;
using REFIID = const GUID&;

struct PcUnknown {
    // An interface the object does not have: STATUS_INVALID_PARAMETER, *Interface nullptr.
    virtual NTSTATUS QueryInterface(REFIID InterfaceId, PVOID* Interface) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
};
using IUnknown = PcUnknown;
using PUNKNOWN = PcUnknown*;

inline constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

inline bool IsEqualGUIDAligned(const GUID& a, const GUID& b) { return a == b; }
