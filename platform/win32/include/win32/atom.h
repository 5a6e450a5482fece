// The global atom table of the user's session.
//
// A string atom (0xC000..0xFFFF) stands for a name of 1 to 255 characters,
// compared without case; each add counts a reference and each delete drops
// one, the last one frees the atom. "#n" (n decimal, 1..0xBFFF) and
// MAKEINTATOM(n) are integer atoms: they stand for themselves, are never
// entered and delete as a no-op. The atoms live with the machine
// (win32/userhost.h): every process of the session sees one table, and a
// process that ends leaves its atoms behind, as on Windows.
#pragma once

#include "base/types.h"
#include "base/winerror.h"
#include "win32/message.h"

constexpr ATOM MAXINTATOM = 0xC000;
constexpr UINT kMaxAtomChars = 255;

// 0 with ERROR_INVALID_PARAMETER for an empty, too long or bad integer
// name, ERROR_NOT_ENOUGH_MEMORY when the table is full.
ATOM GlobalAddAtomW(LPCWSTR lpString);
// 0 with ERROR_FILE_NOT_FOUND when the name has no atom.
ATOM GlobalFindAtomW(LPCWSTR lpString);
// 0 on success; the atom itself with ERROR_INVALID_HANDLE for one that is
// not in the table.
ATOM GlobalDeleteAtom(ATOM nAtom);
// The name ("#n" for an integer atom) cut to nSize - 1 characters and its
// terminator; the characters copied, 0 with ERROR_INVALID_HANDLE for no
// such atom or ERROR_INVALID_PARAMETER for no buffer.
UINT GlobalGetAtomNameW(ATOM nAtom, LPWSTR lpBuffer, int nSize);
