// Text helpers of the user-mode programs: trimming, lines and case, the
// program's format settings with the date, time and number conversions of
// typed values, and whole-file reads and writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "rtl/Classes.h"
#include "rtl/Exception.h"

namespace rtl {

// Days since 1899-12-30; the fraction is the time of day.
using TDateTime = double;

struct TFormatSettings {
    wchar_t DateSeparator = L'/';
    wchar_t TimeSeparator = L':';
    wchar_t DecimalSeparator = L'.';
    // Month, day and year order of short dates ("MM/dd/yyyy").
    std::wstring ShortDateFormat = L"MM/dd/yyyy";
    std::wstring LongTimeFormat = L"hh:nn:ss";
};

// The program's format settings: the simulated PC's user locale.
extern TFormatSettings FormatSettings;

// Blanks and control characters (code <= 0x20) off both ends / one end.
std::wstring Trim(std::wstring_view s);
std::wstring TrimLeft(std::wstring_view s);
std::wstring TrimRight(std::wstring_view s);
// The lines of a text; CR LF, LF and CR each end one.
TStringList SplitLines(std::wstring_view text);
// Locale-aware case mapping (the simulated PC's upper-case table).
std::wstring AnsiUpperCase(std::wstring_view s);
std::wstring AnsiLowerCase(std::wstring_view s);
// ASCII letters only.
std::wstring UpperCase(std::wstring_view s);
std::wstring LowerCase(std::wstring_view s);
bool SameText(std::wstring_view a, std::wstring_view b);
bool StartsText(std::wstring_view prefix, std::wstring_view s);
// printf-style formatting of a wide text.
std::wstring Format(const wchar_t* fmt, ...);

// Decimal integers with an optional sign, in range; false otherwise.
bool TryStrToInt(std::wstring_view s, int32_t& value);
bool TryStrToInt64(std::wstring_view s, int64_t& value);
// Hexadecimal digits only; the value wraps into the type's width as the
// platform's "$" notation does (at most 8 / 16 digits).
bool TryHexToInt(std::wstring_view s, int32_t& value);
bool TryHexToInt64(std::wstring_view s, int64_t& value);

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int ms);
void DecodeDateTime(TDateTime t, int& year, int& month, int& day, int& hour, int& minute, int& second, int& ms);

// Conversions with the format settings; the StrTo... forms raise ::EConvertError.
std::wstring DateToStr(TDateTime t, const TFormatSettings& fs = FormatSettings);
std::wstring TimeToStr(TDateTime t, const TFormatSettings& fs = FormatSettings);
// Date and time; the time is left out at midnight.
std::wstring DateTimeToStr(TDateTime t, const TFormatSettings& fs = FormatSettings);
TDateTime StrToDate(std::wstring_view s, const TFormatSettings& fs = FormatSettings);
TDateTime StrToTime(std::wstring_view s, const TFormatSettings& fs = FormatSettings);
TDateTime StrToDateTime(std::wstring_view s, const TFormatSettings& fs = FormatSettings);
// 15 significant digits; scientific notation ("1.5E20", "1E-7") outside
// 1E-5 .. 1E15.
std::wstring FloatToStr(double v, const TFormatSettings& fs = FormatSettings);
double StrToFloat(std::wstring_view s, const TFormatSettings& fs = FormatSettings);

// The host file of a file name of the program.
std::filesystem::path HostPath(const std::wstring& FileName);

// The whole file; false when it does not exist. EFOpenError when it exists
// but cannot be read.
bool LoadBytesFromFile(const std::wstring& FileName, std::string& Bytes);
// Creates or replaces the file; EFCreateError when that fails.
void SaveBytesToFile(const std::wstring& FileName, std::string_view Bytes);

}  // namespace rtl
