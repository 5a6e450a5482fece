// HRESULTs of COM and the class factories, beside the common ones of
// base/types.h.
#pragma once

#include "base/types.h"

// Nothing is masked, so a code above 0xFFFF would spill into the facility bits. MAKE_HRESULT(1,
// FACILITY_ITF, 0x110) gives 0x80040110, the value of CLASS_E_NOAGGREGATION.
constexpr HRESULT MAKE_HRESULT(ULONG severity, ULONG facility, ULONG code) {
    return static_cast<HRESULT>((severity << 31) | (facility << 16) | code);
}
constexpr ULONG FACILITY_ITF = 4;
constexpr ULONG FACILITY_WIN32 = 7;
// Zero stays S_OK, and a value with its top bit set passes unchanged, so converting an HRESULT a
// second time does not alter it. Other codes keep their low 16 bits: 1114 (0x45A) becomes
// 0x8007045A.
constexpr HRESULT HRESULT_FROM_WIN32(DWORD code) {
    return static_cast<LONG>(code) <= 0 ? static_cast<HRESULT>(code)
                                         : static_cast<HRESULT>((code & 0xFFFF) | (FACILITY_WIN32 << 16) | 0x80000000u);
}

constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);
constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x800401F8u);
constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9u);
constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3u);
constexpr HRESULT S_FALSE_ALREADY_INITIALIZED = S_FALSE;
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
