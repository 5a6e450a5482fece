#include "win32/exception.h"

#include <atomic>

namespace {
std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
}  // namespace

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER lpTopLevelExceptionFilter) {
    return g_filter.exchange(lpTopLevelExceptionFilter);
}

LONG UnhandledExceptionFilter(EXCEPTION_POINTERS* ExceptionInfo) {
    LPTOP_LEVEL_EXCEPTION_FILTER f = g_filter.load();
    return f ? f(ExceptionInfo) : EXCEPTION_CONTINUE_SEARCH;
}
