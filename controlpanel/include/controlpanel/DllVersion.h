// The version a system library reports through its DllGetVersion export.
#pragma once

#include <string>

#include "shared/Exception.h"

class EDllVersion : public Exception {
public:
    using Exception::Exception;
};

// Major * 100 + minor. Raises EDllVersion "DllVersion: <step> failed. "
// when the library does not load, has no DllGetVersion or that fails.
int GetDllVersion(const std::wstring& FileName);
