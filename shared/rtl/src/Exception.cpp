/*
 * Builds the exception texts, wide for Message() and UTF-8 for what().
 */
#include "rtl/Exception.h"

#include "base/text.h"

Exception::Exception(const std::wstring& message)
    : std::runtime_error(base::to_utf8(message)), message_(message) {}

EAbort::EAbort() : Exception(L"Operation aborted") {}
