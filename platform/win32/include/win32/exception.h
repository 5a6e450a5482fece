// The process's unhandled-exception filter. A fault the simulated PC turns
// into an exception (or a test that stands in for one) calls
// UnhandledExceptionFilter, which runs the installed filter.
#pragma once

#include "base/types.h"

struct EXCEPTION_RECORD {
    DWORD ExceptionCode;
    DWORD ExceptionFlags;
    EXCEPTION_RECORD* ExceptionRecord;
    void* ExceptionAddress;
};

struct EXCEPTION_POINTERS {
    EXCEPTION_RECORD* ExceptionRecord;
    void* ContextRecord;
};

using LPTOP_LEVEL_EXCEPTION_FILTER = LONG (*)(EXCEPTION_POINTERS* ExceptionInfo);

constexpr LONG EXCEPTION_CONTINUE_EXECUTION = -1;

// Installs the filter (nullptr: none); returns the one it replaces.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER lpTopLevelExceptionFilter);
// What the installed filter returns, EXCEPTION_CONTINUE_SEARCH without one.
LONG UnhandledExceptionFilter(EXCEPTION_POINTERS* ExceptionInfo);
