/*
 * Global atom calls become requests to the user host, which answers with a Win32 error code, zero
 * for success. Adding and finding share one path that first turns the argument into a name. No
 * atom state is kept here, and a failure reaches the caller through the thread's last error.
 */
#include "win32/atom.h"

#include <algorithm>
#include <string>

#include "win32/handle.h"
#include "win32/userhost.h"

namespace {

ATOM answer(DWORD error, ATOM atom) {
    if (error) SetLastError(error);
    return error ? 0 : atom;
}

// The name a call names: a string, or MAKEINTATOM(n) as "#n".
bool name_of(LPCWSTR s, std::u16string* out) {
    const auto v = reinterpret_cast<ULONG_PTR>(s);
    if (v == 0) return false;
    // Values this small are integer atoms, not addresses: 5 becomes "#5".
    if (v < 0x10000) {
        const std::string digits = std::to_string(v);
        *out = u"#" + std::u16string(digits.begin(), digits.end());
        return true;
    }
    *out = s;
    return true;
}

// An add or a find of the name through the user host.
template <class Call>
ATOM by_name(LPCWSTR lpString, Call call) {
    std::u16string name;
    if (!name_of(lpString, &name)) return answer(ERROR_INVALID_PARAMETER, 0);
    ATOM a = 0;
    const DWORD e = call(*win32::user_host(), name, &a);
    return answer(e, a);
}

}  // namespace

ATOM GlobalAddAtomW(LPCWSTR lpString) {
    return by_name(lpString, [](win32::UserHost& h, std::u16string_view n, ATOM* a) { return h.add_atom(n, a); });
}

ATOM GlobalFindAtomW(LPCWSTR lpString) {
    return by_name(lpString, [](win32::UserHost& h, std::u16string_view n, ATOM* a) { return h.find_atom(n, a); });
}

ATOM GlobalDeleteAtom(ATOM nAtom) {
    // Integer atoms succeed without asking the host. Success is 0 here, and a failure hands the
    // atom back.
    if (nAtom && nAtom < MAXINTATOM) return 0;
    const DWORD e = win32::user_host()->delete_atom(nAtom);
    if (e) SetLastError(e);
    return e ? nAtom : 0;
}

UINT GlobalGetAtomNameW(ATOM nAtom, LPWSTR lpBuffer, int nSize) {
    if (!lpBuffer || nSize <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string name;
    const DWORD e = win32::user_host()->atom_name(nAtom, &name);
    if (e) {
        SetLastError(e);
        lpBuffer[0] = 0;
        return 0;
    }
    // One unit is reserved for the terminator: "#123" with nSize 4 copies and returns 3, cut
    // without an error.
    const size_t n = std::min(name.size(), static_cast<size_t>(nSize - 1));
    name.copy(lpBuffer, n);
    lpBuffer[n] = 0;
    return static_cast<UINT>(n);
}
