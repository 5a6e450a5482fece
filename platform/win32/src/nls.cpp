/*
 * Converts text between code pages and UTF-16 with the Win32 rules for arguments, flags and
 * errors. Both directions resolve the code page, check the arguments, convert the whole input into
 * a string and leave it to deliver to copy that or report its length. A failure returns 0 with the
 * last error set.
 */
#include "win32/nls.h"

#include <cstring>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/winerror.h"
#include "win32/handle.h"

namespace {

constexpr UINT kAnsiCodePage = 1252;
constexpr UINT kOemCodePage = 850;

// The code page a caller names; 0 when there is none such.
UINT resolve(UINT cp) {
    switch (cp) {
        case CP_ACP:
        case CP_THREAD_ACP: return kAnsiCodePage;
        case CP_OEMCP: return kOemCodePage;
        default: return base::codepage_supported(cp) ? cp : 0;
    }
}

int fail(DWORD error) {
    SetLastError(error);
    return 0;
}

// Copies what was converted, or answers the length needed.
template <class C>
int deliver(const std::basic_string<C>& out, C* dst, int capacity) {
    // The count is returned as an int, so a longer result can't be reported.
    if (out.size() > static_cast<size_t>(INT32_MAX)) return fail(ERROR_ARITHMETIC_OVERFLOW);
    // A capacity of 0 asks for the size. Otherwise the result is written whole or not at all: 4
    // characters into room for 3 fail and leave the buffer untouched.
    if (capacity == 0) return static_cast<int>(out.size());
    if (out.size() > static_cast<size_t>(capacity)) return fail(ERROR_INSUFFICIENT_BUFFER);
    if (!out.empty()) std::memcpy(dst, out.data(), out.size() * sizeof(C));
    return static_cast<int>(out.size());
}

bool is_surrogate(char32_t c) { return c >= 0xD800 && c < 0xE000; }

}  // namespace

UINT GetACP() { return kAnsiCodePage; }
UINT GetOEMCP() { return kOemCodePage; }
// The selectors up to CP_THREAD_ACP stand for another page and are not pages themselves, so they
// are refused here although resolve accepts them.
BOOL IsValidCodePage(UINT CodePage) { return CodePage > CP_THREAD_ACP && resolve(CodePage) != 0; }

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr,
                        int cchWideChar) {
    const UINT cp = resolve(CodePage);
    if (!cp || !lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && !lpWideCharStr) ||
        static_cast<const void*>(lpMultiByteStr) == static_cast<const void*>(lpWideCharStr))
        return fail(ERROR_INVALID_PARAMETER);
    const DWORD allowed = cp == CP_UTF8 ? MB_ERR_INVALID_CHARS : MB_PRECOMPOSED | MB_ERR_INVALID_CHARS;
    if (dwFlags & ~allowed) return fail(ERROR_INVALID_FLAGS);
    // With -1 the terminator is part of the input and of the count returned: "ab" converts 3
    // characters. An explicit length adds none, so the output then ends in a terminator only if
    // the input did.
    const size_t n = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    const std::string_view in(lpMultiByteStr, n);
    const std::u16string out = base::from_codepage(in, cp);
    // Only UTF-8 has byte sequences that name no character; the single-byte
    // tables map every byte.
    if (cp == CP_UTF8 && (dwFlags & MB_ERR_INVALID_CHARS) && base::to_utf8(out) != in)
        return fail(ERROR_NO_UNICODE_TRANSLATION);
    return deliver(out, lpWideCharStr, cchWideChar);
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                        int cbMultiByte, LPCCH lpDefaultChar, LPBOOL lpUsedDefaultChar) {
    const UINT cp = resolve(CodePage);
    if (!cp || !lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (cbMultiByte > 0 && !lpMultiByteStr) ||
        static_cast<const void*>(lpMultiByteStr) == static_cast<const void*>(lpWideCharStr) ||
        (cp == CP_UTF8 && (lpDefaultChar || lpUsedDefaultChar)))
        return fail(ERROR_INVALID_PARAMETER);
    const DWORD allowed = cp == CP_UTF8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    if (dwFlags & ~allowed) return fail(ERROR_INVALID_FLAGS);
    const size_t n = cchWideChar == -1 ? base::wcslen16(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
    const std::u16string_view in(lpWideCharStr, n);
    std::string out;
    out.reserve(n);
    bool used_default = false;
    // Goes character by character, so that each one that can't be converted is replaced on its own
    // and noted in used_default.
    for (size_t i = 0; i < n;) {
        // One character: a surrogate pair or a single unit.
        const bool pair = i + 1 < n && in[i] >= 0xD800 && in[i] < 0xDC00 && in[i + 1] >= 0xDC00 && in[i + 1] < 0xE000;
        const std::u16string_view ch = in.substr(i, pair ? 2 : 1);
        i += ch.size();
        // Half a pair stands for no character. A high surrogate at the very end of the input lands
        // here too, as nothing follows it.
        if (!pair && is_surrogate(ch[0])) {
            if (cp == CP_UTF8) {
                if (dwFlags & WC_ERR_INVALID_CHARS) return fail(ERROR_NO_UNICODE_TRANSLATION);
                // The UTF-8 form of U+FFFD, the replacement character.
                out += "\xEF\xBF\xBD";
            } else {
                out.push_back(lpDefaultChar ? *lpDefaultChar : '?');
                used_default = true;
            }
            continue;
        }
        // ASCII goes straight through. That includes a real question mark, which the test below
        // would otherwise take for a failed conversion.
        if (cp == CP_UTF8 || ch[0] < 0x80) {
            out += base::to_codepage(ch, cp);
            continue;
        }
        const std::string b = base::to_codepage(ch, cp);
        // The character is not ASCII here, so a lone question mark means that the code page lacks
        // it, and the caller's default takes its place.
        if (b == "?") {
            out.push_back(lpDefaultChar ? *lpDefaultChar : '?');
            used_default = true;
        } else {
            out += b;
        }
    }
    // Set before deliver, so a call that only asks for the length, or whose buffer is too small,
    // learns it as well.
    if (lpUsedDefaultChar) *lpUsedDefaultChar = used_default ? TRUE : FALSE;
    return deliver(out, lpMultiByteStr, cbMultiByte);
}
