// Program-wide definitions: the program's version texts, the Windows
// version code, and the one rounding rule of the programs.
#pragma once

#include <cstdint>
#include <string>

#include "shared/Exception.h"

// The program's four version numbers.
struct TProgramVersion {
    int Major, Minor, Release, Build;
};
inline constexpr TProgramVersion kControlPanelVersion{4, 5, 4, 0};
inline constexpr TProgramVersion kServiceVersion{4, 5, 2, 0};

// Set once by InitGlobDefs when the program starts.
extern std::wstring sVersion;        // "%d.%d.%d.%d"
extern std::wstring sVersionDigits;  // "%d%d%d%d"
extern int WinVersionCode;           // GetWinVersion (Tools.h); 0 when unknown

void InitGlobDefs(const TProgramVersion& v);

// Rounds to the nearest integer, halves to even (2.5 -> 2, 3.5 -> 4,
// -2.5 -> -2). NaN, infinities and values beyond 64 bits raise EInvalidOp.
int64_t Round(double x);
