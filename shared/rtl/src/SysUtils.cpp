/*
 * Converts between text and numbers, dates and times, maps case, and reads and writes whole files.
 * The strict parsers try_date, try_time, parse_decimal and parse_hex report failure by their
 * result; the StrTo functions trim the text first and turn a failure into an EConvertError that
 * quotes the untrimmed text. Dates travel as one double, which EncodeDateTime builds from a day
 * number and a fraction of a day and DecodeDateTime takes apart again. The file functions resolve
 * names through HostPath and put the system's error text into their exceptions.
 */
#include "rtl/SysUtils.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/civil_date.h"
#include "base/text.h"
#include "win32/folders.h"

namespace rtl {

// Serves as the default argument of the conversions, so a change here affects every later call
// that passes no settings of its own.
TFormatSettings FormatSettings;

namespace {

// The unsigned cast keeps a negative wchar_t, where that type is signed, from counting as a blank.
bool is_blank(wchar_t c) { return static_cast<uint32_t>(c) <= 0x20; }

wchar_t upper_of(wchar_t c) {
    const auto u = static_cast<uint32_t>(c);
    // Codes above 0xFFFF stay as they are, since the cast to WCHAR would cut them to 16 bits and
    // map a different character.
    return u <= 0xFFFF ? static_cast<wchar_t>(base::upcase(static_cast<WCHAR>(u))) : c;
}

// Inverts upper_of by trial: a candidate 32, 1 or 80 codes higher counts only if its upper case is
// c again. "A" (0x41) finds 0x61 at distance 32, and U+0401 finds U+0451 at distance 80. A letter
// whose lower case lies at another distance is returned unchanged.
wchar_t lower_of(wchar_t c) {
    if (upper_of(c) != c) return c;  // already lower case
    // The lower case of U+0178 lies below it, so none of the upward distances can reach it.
    if (c == 0x178) return 0xFF;
    for (uint32_t d : {32u, 1u, 80u}) {
        const auto l = static_cast<wchar_t>(static_cast<uint32_t>(c) + d);
        if (static_cast<uint32_t>(l) <= 0xFFFF && upper_of(l) == c) return l;
    }
    return c;
}

// m must be 1 to 12 because it indexes the table; try_date checks that first. 2000 is a leap year,
// 1900 is not.
int days_in_month(int y, int m) {
    static const int k[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : k[m - 1];
}

constexpr int64_t kDelphiEpochDays = 25569;  // 1899-12-30 .. 1970-01-01
constexpr int64_t kMsPerDay = 86'400'000;

std::wstring two(int v) { return Format(L"%02d", v); }

// The order of day, month and year in a short date format: a string of
// "d", "m" and "y" in the order they appear.
std::string date_order(const std::wstring& fmt) {
    std::string order;
    for (wchar_t c : fmt) {
        const char k = c == L'd' || c == L'D' ? 'd' : c == L'm' || c == L'M' ? 'm' : c == L'y' || c == L'Y' ? 'y' : 0;
        // Only the first of each letter counts, so "dd.MM.yyyy" gives "dmy".
        if (k && order.find(k) == std::string::npos) order.push_back(k);
    }
    // A format that lacks one of the three falls back to "mdy", so callers can rely on exactly
    // three letters.
    return order.size() == 3 ? order : "mdy";
}

// Splits s at sep into unsigned decimal numbers; false for anything else.
bool split_numbers(std::wstring_view s, wchar_t sep, std::vector<int>& out) {
    out.clear();
    int64_t v = 0;
    int digits = 0;
    // Runs one step past the end so that the last number is closed by the same branch as one
    // before a separator.
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == sep) {
            // Rejects empty parts, as in "1//2", a trailing separator and an empty text.
            if (!digits) return false;
            out.push_back(static_cast<int>(v));
            v = 0;
            digits = 0;
        } else if (s[i] >= L'0' && s[i] <= L'9') {
            // Nine digits stay below 1,000,000,000, which fits an int.
            if (++digits > 9) return false;
            v = v * 10 + (s[i] - L'0');
        } else {
            return false;
        }
    }
    return true;
}

bool try_date(std::wstring_view s, const TFormatSettings& fs, TDateTime& out) {
    std::vector<int> n;
    if (!split_numbers(s, fs.DateSeparator, n) || n.size() != 3) return false;
    int y = 0, m = 0, d = 0;
    const std::string order = date_order(fs.ShortDateFormat);
    // The conditional yields the variable itself, which is then assigned: with order "dmy", the
    // numbers 31, 12, 2024 set d, m and y in turn.
    for (size_t i = 0; i < 3; ++i) (order[i] == 'y' ? y : order[i] == 'm' ? m : d) = n[i];
    // The month is tested before days_in_month uses it. A two-digit year is taken literally: 24 is
    // the year 24.
    if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return false;
    out = EncodeDateTime(y, m, d, 0, 0, 0, 0);
    return true;
}

bool try_time(std::wstring_view s, const TFormatSettings& fs, TDateTime& out) {
    int ms = 0;
    const size_t dot = s.find(fs.DecimalSeparator);
    if (dot != std::wstring_view::npos) {
        std::vector<int> z;
        // The digits after the decimal separator are a count of milliseconds, at most three of
        // them: "12:00:00.5" means 5 ms.
        if (!split_numbers(s.substr(dot + 1), L'\0', z) || s.size() - dot - 1 > 3) return false;
        ms = z[0];
        s = s.substr(0, dot);
    }
    std::vector<int> n;
    if (!split_numbers(s, fs.TimeSeparator, n) || n.size() < 2 || n.size() > 3) return false;
    const int sec = n.size() == 3 ? n[2] : 0;
    // Seconds may be left out, but a millisecond part needs them: "12:30" passes, "12:30.5" does
    // not.
    if (n[0] > 23 || n[1] > 59 || sec > 59 || (dot != std::wstring_view::npos && n.size() != 3)) return false;
    // 12:30 is 45,000,000 ms, about 0.5208 of a day.
    out = (((n[0] * 60.0 + n[1]) * 60.0 + sec) * 1000.0 + ms) / kMsPerDay;
    return true;
}

}  // namespace

std::wstring Trim(std::wstring_view s) { return TrimLeft(TrimRight(s)); }

std::wstring TrimLeft(std::wstring_view s) {
    size_t i = 0;
    while (i < s.size() && is_blank(s[i])) ++i;
    return std::wstring(s.substr(i));
}

std::wstring TrimRight(std::wstring_view s) {
    size_t n = s.size();
    while (n > 0 && is_blank(s[n - 1])) --n;
    return std::wstring(s.substr(0, n));
}

TStringList SplitLines(std::wstring_view text) {
    TStringList lines;
    size_t pos = 0;
    // A line end at the very end adds no empty line: "a\n" gives one line, while "a\n\nb" gives
    // three, the middle one empty.
    while (pos < text.size()) {
        size_t end = text.find_first_of(L"\r\n", pos);
        if (end == std::wstring_view::npos) end = text.size();
        lines.emplace_back(text.substr(pos, end - pos));
        // CR LF is skipped as a pair, otherwise it would add an empty line. When no line end was
        // found, pos moves past the size and the loop stops.
        pos = end + (end + 1 < text.size() && text[end] == L'\r' && text[end + 1] == L'\n' ? 2 : 1);
    }
    return lines;
}

std::wstring AnsiUpperCase(std::wstring_view s) {
    std::wstring r(s);
    for (auto& c : r) c = upper_of(c);
    return r;
}

std::wstring AnsiLowerCase(std::wstring_view s) {
    std::wstring r(s);
    for (auto& c : r) c = lower_of(c);
    return r;
}

std::wstring UpperCase(std::wstring_view s) {
    std::wstring r(s);
    for (auto& c : r)
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - 32);
    return r;
}

std::wstring LowerCase(std::wstring_view s) {
    std::wstring r(s);
    for (auto& c : r)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + 32);
    return r;
}

bool SameText(std::wstring_view a, std::wstring_view b) { return AnsiUpperCase(a) == AnsiUpperCase(b); }

bool StartsText(std::wstring_view prefix, std::wstring_view s) {
    // Case mapping works character by character and keeps the length, so only the first
    // prefix.size() characters of s need comparing.
    return s.size() >= prefix.size() && SameText(prefix, s.substr(0, prefix.size()));
}

std::wstring Format(const wchar_t* fmt, ...) {
    std::vector<wchar_t> buf(256);
    for (;;) {
        va_list ap;
        // The argument list must be started anew for each attempt, because vswprintf uses it up.
        va_start(ap, fmt);
        const int n = std::vswprintf(buf.data(), buf.size(), fmt, ap);
        va_end(ap);
        // vswprintf reports a buffer that is too small by a negative result, not by the length
        // needed, so the buffer grows fourfold until the text fits.
        if (n >= 0 && static_cast<size_t>(n) < buf.size()) return std::wstring(buf.data(), static_cast<size_t>(n));
        // A negative result can also mean a conversion error that no size cures; this bound ends
        // the loop and returns the format text itself.
        if (buf.size() > (1u << 24)) return std::wstring(fmt);
        buf.resize(buf.size() * 4);
    }
}

namespace {

template <class T>
bool parse_decimal(std::wstring_view s, T& value) {
    if (s.empty()) return false;
    size_t i = 0;
    const bool neg = s[0] == L'-';
    if (s[0] == L'-' || s[0] == L'+') i = 1;
    if (i == s.size()) return false;
    using U = std::make_unsigned_t<T>;
    // The magnitude may reach 2147483648 for a negative 32-bit number, but only 2147483647 for a
    // positive one.
    const U limit = neg ? U(U(1) << (sizeof(T) * 8 - 1)) : U(~U(0) >> 1);
    U v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < L'0' || s[i] > L'9') return false;
        const auto d = static_cast<U>(s[i] - L'0');
        // Tests before multiplying, so v never wraps. For "2147483648", v is 214748364 and d is 8:
        // (2147483647 - 8) / 10 is 214748363, so it fails; with a minus sign the bound is
        // 214748364 and it passes.
        if (v > (limit - d) / 10) return false;
        v = static_cast<U>(v * 10 + d);
    }
    // Negating in the unsigned type avoids signed overflow for the lowest value. On failure the
    // caller's value stays untouched.
    value = neg ? static_cast<T>(U(0) - v) : static_cast<T>(v);
    return true;
}

template <class T>
bool parse_hex(std::wstring_view s, T& value) {
    // Leading zeros count towards the limit: nine digits fail for a 32-bit value even if the first
    // is 0.
    if (s.empty() || s.size() > sizeof(T) * 2) return false;
    std::make_unsigned_t<T> v = 0;
    for (wchar_t c : s) {
        unsigned d;
        if (c >= L'0' && c <= L'9') d = static_cast<unsigned>(c - L'0');
        else if (c >= L'a' && c <= L'f') d = static_cast<unsigned>(c - L'a' + 10);
        else if (c >= L'A' && c <= L'F') d = static_cast<unsigned>(c - L'A' + 10);
        else return false;
        v = static_cast<decltype(v)>((v << 4) | d);
    }
    // The top bit becomes the sign: "FFFFFFFF" gives -1 as a 32-bit value.
    value = static_cast<T>(v);
    return true;
}

}  // namespace

bool TryStrToInt(std::wstring_view s, int32_t& value) { return parse_decimal(s, value); }
bool TryStrToInt64(std::wstring_view s, int64_t& value) { return parse_decimal(s, value); }
bool TryHexToInt(std::wstring_view s, int32_t& value) { return parse_hex(s, value); }
bool TryHexToInt64(std::wstring_view s, int64_t& value) { return parse_hex(s, value); }

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int ms) {
    const int64_t days =
        base::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + kDelphiEpochDays;
    // The time is added even to a negative day number: 1899-12-29 06:00 is -1 + 0.25 = -0.75. The
    // fields are not range-checked here; try_date checks its own before calling.
    return static_cast<double>(days) + (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + ms) / kMsPerDay;
}

void DecodeDateTime(TDateTime t, int& year, int& month, int& day, int& hour, int& minute, int& second, int& ms) {
    // floor, unlike truncation, takes -0.75 back to day -1 with 0.25 left as the time.
    int64_t days = static_cast<int64_t>(std::floor(t));
    int64_t msd = std::llround((t - static_cast<double>(days)) * kMsPerDay);
    // Rounding to milliseconds can reach a full day; the carry makes that midnight of the next day
    // instead of hour 24.
    if (msd >= kMsPerDay) {
        ++days;
        msd -= kMsPerDay;
    }
    const base::CivilDate c = base::civil_from_days(days - kDelphiEpochDays);
    year = static_cast<int>(c.year);
    month = static_cast<int>(c.month);
    day = static_cast<int>(c.day);
    hour = static_cast<int>(msd / 3'600'000);
    minute = static_cast<int>(msd / 60'000 % 60);
    second = static_cast<int>(msd / 1000 % 60);
    ms = static_cast<int>(msd % 1000);
}

std::wstring DateToStr(TDateTime t, const TFormatSettings& fs) {
    int y, m, d, h, n, s, z;
    DecodeDateTime(t, y, m, d, h, n, s, z);
    std::wstring out;
    // Only the order of the fields comes from ShortDateFormat; their widths are fixed, so 7 March
    // 2024 becomes "03/07/2024" with the default settings.
    for (char k : date_order(fs.ShortDateFormat)) {
        if (!out.empty()) out.push_back(fs.DateSeparator);
        out += k == 'y' ? Format(L"%04d", y) : two(k == 'm' ? m : d);
    }
    return out;
}

std::wstring TimeToStr(TDateTime t, const TFormatSettings& fs) {
    int y, m, d, h, n, s, z;
    DecodeDateTime(t, y, m, d, h, n, s, z);
    // Milliseconds are dropped, not rounded into the seconds.
    return two(h) + fs.TimeSeparator + two(n) + fs.TimeSeparator + two(s);
}

std::wstring DateTimeToStr(TDateTime t, const TFormatSettings& fs) {
    int y, m, d, h, n, s, z;
    DecodeDateTime(t, y, m, d, h, n, s, z);
    std::wstring out = DateToStr(t, fs);
    // Milliseconds count too: 5 ms after midnight still adds " 00:00:00".
    if (h || n || s || z) out += L" " + TimeToStr(t, fs);
    return out;
}

TDateTime StrToDate(std::wstring_view s, const TFormatSettings& fs) {
    TDateTime t;
    const std::wstring v = Trim(s);
    if (!try_date(v, fs, t)) throw EConvertError(L"'" + std::wstring(s) + L"' is not a valid date");
    return t;
}

TDateTime StrToTime(std::wstring_view s, const TFormatSettings& fs) {
    TDateTime t;
    const std::wstring v = Trim(s);
    if (!try_time(v, fs, t)) throw EConvertError(L"'" + std::wstring(s) + L"' is not a valid time");
    return t;
}

TDateTime StrToDateTime(std::wstring_view s, const TFormatSettings& fs) {
    const std::wstring v = Trim(s);
    const size_t blank = v.find(L' ');
    TDateTime d, t = 0;
    // The first blank separates date and time; trimming the rest allows several blanks between
    // them. Without a blank, t stays 0, which is midnight.
    const bool ok = blank == std::wstring::npos
                        ? try_date(v, fs, d)
                        : try_date(std::wstring_view(v).substr(0, blank), fs, d) &&
                              try_time(Trim(std::wstring_view(v).substr(blank + 1)), fs, t);
    if (!ok) throw EConvertError(L"'" + std::wstring(s) + L"' is not a valid date and time");
    return d + t;
}

std::wstring FloatToStr(double v, const TFormatSettings& fs) {
    if (std::isnan(v)) return L"NAN";
    if (std::isinf(v)) return v < 0 ? L"-INF" : L"INF";
    if (v == 0) return L"0";
    char buf[64];
    // One digit before the point and 14 after it make the 15 significant digits; the exponent is
    // read after this rounding, so a carry into the next power of ten is already included.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, 14);
    std::string sci(buf, r.ptr);  // [-]d.ddddddddddddddde[+-]xx
    const bool neg = sci[0] == '-';
    if (neg) sci.erase(0, 1);
    const size_t e = sci.find('e');
    const int exp = std::stoi(sci.substr(e + 1));
    std::string digits = sci.substr(0, 1) + sci.substr(2, e - 2);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::string out;
    // 1.5e20 has digits "15" and exponent 20, giving "1.5E20".
    if (exp >= 15 || exp < -5) {
        out = digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += "E" + std::to_string(exp);
    } else if (exp < 0) {
        // 0.00123 has digits "123" and exponent -3, so two zeros go between the point and the
        // digits.
        out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    } else {
        // Restores zeros stripped above: 1200 has digits "12" and exponent 3, so it is padded to
        // four digits. 1234.5 needs no padding and is split after its fourth digit.
        if (digits.size() <= static_cast<size_t>(exp) + 1) digits.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
        out = digits.substr(0, static_cast<size_t>(exp) + 1);
        if (digits.size() > static_cast<size_t>(exp) + 1) out += "." + digits.substr(static_cast<size_t>(exp) + 1);
    }
    std::wstring w;
    if (neg) w.push_back(L'-');
    for (char c : out) w.push_back(c == '.' ? fs.DecimalSeparator : static_cast<wchar_t>(c));
    return w;
}

// Checks the text while copying it into a plain ASCII form for from_chars, which knows only "." as
// decimal point. The "NAN" and "INF" that FloatToStr writes are not accepted.
double StrToFloat(std::wstring_view s, const TFormatSettings& fs) {
    const std::wstring v = Trim(s);
    std::string a;
    size_t i = 0;
    // Copies a run of digits and returns its length, so callers can tell when there was none.
    auto digits = [&] {
        size_t n = 0;
        while (i < v.size() && v[i] >= L'0' && v[i] <= L'9') a.push_back(static_cast<char>(v[i++])), ++n;
        return n;
    };
    // A leading plus is skipped because from_chars rejects it; in the exponent it is allowed and
    // copied.
    if (i < v.size() && (v[i] == L'+' || v[i] == L'-')) {
        if (v[i] == L'-') a.push_back('-');
        ++i;
    }
    size_t mant = digits();
    if (i < v.size() && v[i] == fs.DecimalSeparator) {
        a.push_back('.');
        ++i;
        mant += digits();
    }
    // One digit on either side of the separator is enough: ".5" and "5." pass, a lone separator
    // does not.
    bool ok = mant > 0;
    if (ok && i < v.size() && (v[i] == L'e' || v[i] == L'E')) {
        a.push_back('e');
        ++i;
        if (i < v.size() && (v[i] == L'+' || v[i] == L'-')) a.push_back(static_cast<char>(v[i++]));
        ok = digits() > 0;
    }
    double d = 0;
    if (ok && i == v.size()) {
        auto r = std::from_chars(a.data(), a.data() + a.size(), d);
        // Fails for a number outside the range of double, such as "1E400".
        ok = r.ec == std::errc() && r.ptr == a.data() + a.size();
    } else {
        ok = false;
    }
    if (!ok) throw EConvertError(L"'" + std::wstring(s) + L"' is not a valid floating point value");
    return d;
}

std::filesystem::path HostPath(const std::wstring& FileName) {
    // An empty result means that win32::host_path gave no mapping, so the name is used as a host
    // path below.
    std::filesystem::path host = win32::host_path(base::to_u16(FileName));
    if (!host.empty()) return host;
    // Host paths and relative names; "\" separates as on Windows.
    std::string name = base::to_utf8(FileName);
    for (char& c : name)
        if (c == '\\') c = '/';
    return std::filesystem::path(name);
}

namespace {

// An errno of 0 would give a text that reports success, so EIO stands in for it.
std::wstring errno_text(int err) { return base::to_wide(std::string(std::strerror(err ? err : EIO))); }

}  // namespace

bool LoadBytesFromFile(const std::wstring& FileName, std::string& Bytes) {
    const std::filesystem::path path = HostPath(FileName);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return false;
    // Cleared so that an older error is not reported for this file.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    // A directory can open as a stream on some systems, so it is tested for separately.
    if (in && !std::filesystem::is_directory(path, ec)) {
        Bytes.assign(std::istreambuf_iterator<char>(in), {});
        if (!in.bad()) return true;
    }
    const int err = std::filesystem::is_directory(path, ec) ? EISDIR : errno;
    throw EFOpenError(Format(L"Cannot open file \"%ls\". %ls", FileName.c_str(), errno_text(err).c_str()));
}

void SaveBytesToFile(const std::wstring& FileName, std::string_view Bytes) {
    errno = 0;
    std::ofstream out(HostPath(FileName), std::ios::binary | std::ios::trunc);
    if (out) out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
    // Flushing before the test brings out errors of buffered writes, which the destructor would
    // swallow. The old content is already gone by then, because opening truncates the file.
    if (out) out.flush();
    if (!out)
        throw EFCreateError(Format(L"Cannot create file \"%ls\". %ls", FileName.c_str(), errno_text(errno).c_str()));
}

}  // namespace rtl
