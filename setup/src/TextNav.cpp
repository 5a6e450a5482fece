#include "setup/TextNav.h"

#include <cwctype>

bool IsGUID(const std::wstring& S) {
    if (S.size() != 38 || S.front() != L'{' || S.back() != L'}') return false;
    for (size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? S[i] != L'-' : !std::iswxdigit(static_cast<wint_t>(S[i]))) return false;
    }
    return true;
}

const std::wstring& TTextNavigator::Curr() const {
    if (iLn < 0 || static_cast<size_t>(iLn) >= T->size()) throw ERange();
    return (*T)[static_cast<size_t>(iLn)];
}

const std::wstring& TTextNavigator::Next() {
    if (!MoreData(1)) throw ENoMoreData();
    ++iLn;
    return Curr();
}

const std::wstring& TTextNavigator::NextMatchs(const TMatchProc& P) {
    for (;;) {
        const std::wstring& line = Next();
        if (P(line)) return line;
    }
}

const std::wstring& TTextNavigator::NextContains(const std::wstring& S) {
    return NextMatchs([&](const std::wstring& l) { return l.find(S) != std::wstring::npos; });
}

const std::wstring& TTextNavigator::NextNotContains(const std::wstring& S) {
    return NextMatchs([&](const std::wstring& l) { return l.find(S) == std::wstring::npos; });
}

const std::wstring& TTextNavigator::NextEquals(const std::wstring& S) {
    return NextMatchs([&](const std::wstring& l) { return l == S; });
}

const std::wstring& TTextNavigator::NextStartsWidth(const std::wstring& S) {
    return NextMatchs([&](const std::wstring& l) { return l.starts_with(S); });
}

const std::wstring& TTextNavigator::NextEndsWidth(const std::wstring& S) {
    return NextMatchs([&](const std::wstring& l) { return l.ends_with(S); });
}

const std::wstring& TTextNavigator::NextEndsWithGUID() {
    return NextMatchs([](const std::wstring& l) {
        const size_t p = l.find_last_of(L' ');
        return p != std::wstring::npos && IsGUID(rtl::Trim(l.substr(p + 1)));
    });
}

std::wstring TTextNavigator::LastElement(const std::wstring& Delims) const {
    const std::wstring& line = Curr();
    const size_t p = line.find_last_of(Delims);
    if (p == std::wstring::npos) throw ENoMoreElements();
    return rtl::Trim(line.substr(p + 1));
}

bool TTextNavigator::MoreData(int Step) const {
    const long long i = static_cast<long long>(iLn) + Step;
    return i >= 0 && i < static_cast<long long>(T->size());
}
