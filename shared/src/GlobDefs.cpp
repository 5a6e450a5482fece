/*
 * Provides the program-wide version texts and Windows version code, and a rounding function that
 * sends halves to the even neighbour.
 */
#include "shared/GlobDefs.h"

#include <cmath>

#include "shared/Exception.h"
#include "shared/Tools.h"

std::wstring sVersion;
std::wstring sVersionDigits;
int WinVersionCode = 0;

void InitGlobDefs(const TProgramVersion& v) {
    const std::wstring n[] = {std::to_wstring(v.Major), std::to_wstring(v.Minor), std::to_wstring(v.Release),
                              std::to_wstring(v.Build)};
    sVersion = n[0] + L"." + n[1] + L"." + n[2] + L"." + n[3];
    sVersionDigits = n[0] + n[1] + n[2] + n[3];
    int code = 0;
    GetWinVersion(code);
    WinVersionCode = code;
}

int64_t Round(double x) {
    // 2^63 as a double; every double below it converts exactly.
    constexpr double kLimit = 9223372036854775808.0;
    if (!std::isfinite(x)) throw EInvalidOp(L"Invalid floating point operation");
    // Independent of the floating-point rounding mode; x - floor(x) is exact.
    double r = std::floor(x);
    const double frac = x - r;
    // 2.5 stays 2, 3.5 becomes 4 and -2.5 becomes -2.
    if (frac > 0.5 || (frac == 0.5 && std::fmod(r, 2.0) != 0.0)) r += 1.0;
    if (r >= kLimit || r < -kLimit) throw EInvalidOp(L"Invalid floating point operation");
    return static_cast<int64_t>(r);
}
