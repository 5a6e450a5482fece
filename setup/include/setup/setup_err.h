// setup_err: the setup program's own exceptions.
#pragma once

#include <string>

#include "shared/Exception.h"

class ESetup : public Exception {
public:
    using Exception::Exception;
};

// The INF files beside the program are not one base file or one set of
// base, extension and component files.
class EInfFileName : public ESetup {
public:
    EInfFileName() : ESetup(L"Missing/invalid INF Files. Setup folder may be incorrect.") {}
};

// An INF file that cannot serve: the file's name and what is wrong with it.
class EInf : public ESetup {
public:
    EInf(const std::wstring& Msg, const std::wstring& InfFln)
        : ESetup(L"ERROR processing INF file \"" + InfFln + L"\".\r\n" + Msg) {}
};
