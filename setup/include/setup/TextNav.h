// TextNav: a line cursor over a list of text lines, with which the pnputil
// layer walks pnputil's output.
//
//   TTextNavigator nav(&lines);
//   nav.NextEquals(L"");                 // on to the first empty line
//   std::wstring id = nav.Next(), last = nav.LastElement(L" ");
//
// Every search first moves at least one line on; a move past the last line
// raises ENoMoreData. All exceptions derive from ETextNavigator, whose
// message is empty.
#pragma once

#include <functional>
#include <string>

#include "rtl/SysUtils.h"
#include "shared/Exception.h"

class ETextNavigator : public Exception {
public:
    ETextNavigator() : Exception(L"") {}
};
class ERange : public ETextNavigator {};
class ENoMoreData : public ETextNavigator {};
class ENoMoreElements : public ETextNavigator {};

using TMatchProc = std::function<bool(const std::wstring& S)>;

// A GUID text: 38 characters, "{" and "}" around, "-" at positions 10, 15,
// 20 and 25 (from 1), hexadecimal digits of either case elsewhere.
bool IsGUID(const std::wstring& S);

class TTextNavigator {
public:
    explicit TTextNavigator(const rtl::TStringList* Text) : T(Text) {}

    void Reset() { iLn = 0; }
    // ERange when the cursor is not on a line.
    const std::wstring& Curr() const;
    const std::wstring& Next();
    const std::wstring& NextContains(const std::wstring& S);
    const std::wstring& NextNotContains(const std::wstring& S);
    const std::wstring& NextEquals(const std::wstring& S);
    const std::wstring& NextStartsWidth(const std::wstring& S);
    const std::wstring& NextEndsWidth(const std::wstring& S);
    const std::wstring& NextMatchs(const TMatchProc& P);
    // On until the line's LastElement(" ") is a GUID text.
    const std::wstring& NextEndsWithGUID();
    // The current line's text after its last character that is one of
    // Delims, blanks trimmed; ENoMoreElements when it holds none.
    std::wstring LastElement(const std::wstring& Delims) const;
    // True when line iLn + Step exists.
    bool MoreData(int Step) const;

    int iLn = 0;

private:
    const rtl::TStringList* T;
};
