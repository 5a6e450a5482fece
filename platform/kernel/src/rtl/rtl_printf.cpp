// Safe string formatting and copying (the RtlString* routines).
#include <string>

#include "base/text.h"
#include "kernel/rtl.h"

namespace {

template <class C>
class Out {
public:
    Out(C* dest, size_t cch) : dest_(dest), cap_(cch) {}
    void put(C c) {
        if (n_ + 1 < cap_)
            dest_[n_++] = c;
        else
            truncated_ = true;
    }
    void repeat(C c, size_t count) {
        for (size_t i = 0; i < count; ++i) put(c);
    }
    void finish() { dest_[n_] = 0; }
    bool truncated() const { return truncated_; }

private:
    C* dest_;
    size_t cap_;
    size_t n_ = 0;
    bool truncated_ = false;
};

struct Spec {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    int width = 0;
    int precision = -1;
    enum { none, hh, h, l, ll, ptr, w } length = none;
};

template <class C>
void pad_and_put(Out<C>& out, const Spec& s, const std::u16string& body) {
    const size_t len = body.size();
    const size_t pad = s.width > 0 && static_cast<size_t>(s.width) > len ? s.width - len : 0;
    if (!s.left) out.repeat(' ', pad);
    for (char16_t c : body) {
        if constexpr (sizeof(C) == 1) {
            const std::string b = base::to_codepage(std::u16string_view(&c, 1), 1252);
            out.put(b.empty() ? '?' : b[0]);
        } else {
            out.put(c);
        }
    }
    if (s.left) out.repeat(' ', pad);
}

template <class C>
void put_integer(Out<C>& out, const Spec& s, unsigned long long magnitude, bool negative, unsigned base, bool upper,
                 bool is_signed) {
    std::string digits;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (unsigned long long v = magnitude; v; v /= base) digits.insert(digits.begin(), set[v % base]);
    const size_t min_digits = s.precision >= 0 ? static_cast<size_t>(s.precision) : 1;
    if (digits.size() < min_digits) digits.insert(0, min_digits - digits.size(), '0');
    std::string prefix;
    if (is_signed) {
        if (negative)
            prefix = "-";
        else if (s.plus)
            prefix = "+";
        else if (s.space)
            prefix = " ";
    }
    if (s.alt && magnitude != 0) {
        if (base == 16) prefix += upper ? "0X" : "0x";
        if (base == 8 && digits[0] != '0') digits.insert(digits.begin(), '0');
    }
    size_t len = prefix.size() + digits.size();
    if (s.zero && !s.left && s.precision < 0 && s.width > 0 && static_cast<size_t>(s.width) > len) {
        digits.insert(0, s.width - len, '0');
        len = s.width;
    }
    const size_t pad = s.width > 0 && static_cast<size_t>(s.width) > len ? s.width - len : 0;
    if (!s.left) out.repeat(' ', pad);
    for (char c : prefix) out.put(static_cast<C>(c));
    for (char c : digits) out.put(static_cast<C>(c));
    if (s.left) out.repeat(' ', pad);
}

// Returns false for a conversion it does not know.
template <class C>
bool format(Out<C>& out, const C* f, va_list ap) {
    constexpr bool wide_fn = sizeof(C) == 2;
    while (*f) {
        if (*f != '%') {
            out.put(*f++);
            continue;
        }
        ++f;
        Spec s;
        for (;; ++f) {
            if (*f == '-')
                s.left = true;
            else if (*f == '+')
                s.plus = true;
            else if (*f == ' ')
                s.space = true;
            else if (*f == '#')
                s.alt = true;
            else if (*f == '0')
                s.zero = true;
            else
                break;
        }
        if (*f == '*') {
            s.width = va_arg(ap, int);
            if (s.width < 0) {
                s.left = true;
                s.width = -s.width;
            }
            ++f;
        } else {
            while (*f >= '0' && *f <= '9') s.width = s.width * 10 + (*f++ - '0');
        }
        if (*f == '.') {
            ++f;
            s.precision = 0;
            if (*f == '*') {
                s.precision = va_arg(ap, int);
                if (s.precision < 0) s.precision = -1;
                ++f;
            } else {
                while (*f >= '0' && *f <= '9') s.precision = s.precision * 10 + (*f++ - '0');
            }
        }
        if (*f == 'h') {
            ++f;
            s.length = Spec::h;
            if (*f == 'h') {
                ++f;
                s.length = Spec::hh;
            }
        } else if (*f == 'l') {
            ++f;
            s.length = Spec::l;
            if (*f == 'l') {
                ++f;
                s.length = Spec::ll;
            }
        } else if (*f == 'w') {
            ++f;
            s.length = Spec::w;
        } else if (*f == 'z') {
            ++f;
            s.length = Spec::ptr;
        } else if (*f == 'I') {
            if (f[1] == '6' && f[2] == '4') {
                f += 3;
                s.length = Spec::ll;
            } else if (f[1] == '3' && f[2] == '2') {
                f += 3;
                s.length = Spec::l;
            } else {
                ++f;
                s.length = Spec::ptr;
            }
        }
        const C conv = *f;
        if (!conv) return false;
        ++f;
        switch (conv) {
        case '%':
            out.put('%');
            break;
        case 'd':
        case 'i': {
            long long v;
            if (s.length == Spec::ll || s.length == Spec::ptr)
                v = va_arg(ap, long long);
            else
                v = va_arg(ap, int);
            if (s.length == Spec::h) v = static_cast<short>(v);
            if (s.length == Spec::hh) v = static_cast<signed char>(v);
            const unsigned long long m = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
            put_integer(out, s, m, v < 0, 10, false, true);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            unsigned long long v;
            if (s.length == Spec::ll || s.length == Spec::ptr)
                v = va_arg(ap, unsigned long long);
            else
                v = va_arg(ap, unsigned int);
            if (s.length == Spec::h) v = static_cast<unsigned short>(v);
            if (s.length == Spec::hh) v = static_cast<unsigned char>(v);
            const unsigned base = conv == 'u' ? 10 : conv == 'o' ? 8 : 16;
            put_integer(out, s, v, false, base, conv == 'X', false);
            break;
        }
        case 'p': {
            Spec p;
            p.precision = 16;
            p.width = s.width;
            p.left = s.left;
            put_integer(out, p, reinterpret_cast<uintptr_t>(va_arg(ap, void*)), false, 16, true, false);
            break;
        }
        case 'c':
        case 'C': {
            const int v = va_arg(ap, int);
            // Which width the character has: as for %s / %S below.
            const bool wide = s.length == Spec::l || s.length == Spec::w ||
                              (s.length != Spec::h && ((conv == 'c') == wide_fn));
            std::u16string body = wide ? std::u16string(1, static_cast<char16_t>(v))
                                       : base::from_codepage(std::string(1, static_cast<char>(v)), 1252);
            Spec c = s;
            c.precision = -1;
            pad_and_put(out, c, body);
            break;
        }
        case 's':
        case 'S': {
            const bool wide = s.length == Spec::l || s.length == Spec::w ||
                              (s.length != Spec::h && ((conv == 's') == wide_fn));
            std::u16string body;
            if (wide) {
                const auto* p = va_arg(ap, const char16_t*);
                if (!p) p = u"(null)";
                size_t n = 0;
                while (p[n] && (s.precision < 0 || n < static_cast<size_t>(s.precision))) ++n;
                body.assign(p, n);
            } else {
                const char* p = va_arg(ap, const char*);
                if (!p) p = "(null)";
                size_t n = 0;
                while (p[n] && (s.precision < 0 || n < static_cast<size_t>(s.precision))) ++n;
                body = base::from_codepage(std::string_view(p, n), 1252);
            }
            pad_and_put(out, s, body);
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

template <class C>
NTSTATUS vprintf_cch(C* dest, size_t cch, const C* fmt, va_list ap) {
    if (cch == 0 || cch > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
    Out<C> out(dest, cch);
    va_list copy;
    va_copy(copy, ap);
    const bool ok = format(out, fmt, copy);
    va_end(copy);
    if (!ok) {
        dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    out.finish();
    return out.truncated() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS copy_cch(PWSTR dest, size_t cch, PCWSTR src, size_t start) {
    Out<WCHAR> out(dest + start, cch - start);
    while (*src) out.put(*src++);
    out.finish();
    return out.truncated() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS cat_cch(PWSTR dest, size_t cch, PCWSTR src) {
    if (cch == 0 || cch > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
    size_t len = 0;
    while (len < cch && dest[len]) ++len;
    if (len == cch) return STATUS_INVALID_PARAMETER;
    return copy_cch(dest, cch, src, len);
}

}  // namespace

NTSTATUS RtlStringCchVPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, va_list argList) {
    return vprintf_cch(pszDest, cchDest, pszFormat, argList);
}

NTSTATUS RtlStringCbVPrintfW(PWSTR pszDest, size_t cbDest, PCWSTR pszFormat, va_list argList) {
    return vprintf_cch(pszDest, cbDest / sizeof(WCHAR), pszFormat, argList);
}

NTSTATUS RtlStringCchVPrintfA(PSTR pszDest, size_t cchDest, PCSTR pszFormat, va_list argList) {
    return vprintf_cch(pszDest, cchDest, pszFormat, argList);
}

NTSTATUS RtlStringCbVPrintfA(PSTR pszDest, size_t cbDest, PCSTR pszFormat, va_list argList) {
    return vprintf_cch(pszDest, cbDest, pszFormat, argList);
}

#define ZX_PRINTF_BODY(call)         \
    va_list ap;                      \
    va_start(ap, pszFormat);         \
    const NTSTATUS status = (call);  \
    va_end(ap);                      \
    return status

NTSTATUS RtlStringCbPrintfW(PWSTR pszDest, size_t cbDest, PCWSTR pszFormat, ...) {
    ZX_PRINTF_BODY(RtlStringCbVPrintfW(pszDest, cbDest, pszFormat, ap));
}

NTSTATUS RtlStringCchPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, ...) {
    ZX_PRINTF_BODY(RtlStringCchVPrintfW(pszDest, cchDest, pszFormat, ap));
}

NTSTATUS RtlStringCbPrintfA(PSTR pszDest, size_t cbDest, PCSTR pszFormat, ...) {
    ZX_PRINTF_BODY(RtlStringCbVPrintfA(pszDest, cbDest, pszFormat, ap));
}

NTSTATUS RtlStringCchPrintfA(PSTR pszDest, size_t cchDest, PCSTR pszFormat, ...) {
    ZX_PRINTF_BODY(RtlStringCchVPrintfA(pszDest, cchDest, pszFormat, ap));
}

NTSTATUS RtlStringCchCopyW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc) {
    if (cchDest == 0 || cchDest > NTSTRSAFE_MAX_CCH) return STATUS_INVALID_PARAMETER;
    return copy_cch(pszDest, cchDest, pszSrc, 0);
}

NTSTATUS RtlStringCbCopyW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc) {
    return RtlStringCchCopyW(pszDest, cbDest / sizeof(WCHAR), pszSrc);
}

NTSTATUS RtlStringCchCatW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc) { return cat_cch(pszDest, cchDest, pszSrc); }

NTSTATUS RtlStringCbCatW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc) {
    return cat_cch(pszDest, cbDest / sizeof(WCHAR), pszSrc);
}
