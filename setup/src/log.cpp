#include "setup/log.h"

#include "rtl/Encoding.h"
#include <windows.h>

namespace {

constexpr size_t kTimestampLength = 22;

}  // namespace

int TLog::Add(std::wstring S) {
    AddLine(S);
    return FCount - 1;
}

int TLog::AddStrings(const rtl::TStringList* List) {
    if (List) AddLines(*List);
    return FCount - 1;
}

int TLog::Append(const std::wstring& S, int Idx) {
    AppendToLine(S, Idx);
    return FCount - 1;
}

int TLog::Push(std::wstring S) {
    AddLine(S);
    IdStack.push_back(FCount - 1);
    AfterPush();
    return static_cast<int>(IdStack.size()) - 1;
}

int TLog::Pop(const std::wstring& S) {
    if (IdStack.empty()) return -1;
    const int idx = IdStack.back();
    IdStack.pop_back();
    AppendToLine(S, idx);
    AfterPop();
    return static_cast<int>(IdStack.size()) - 1;
}

int TLog::Pop(const std::wstring& S, int Level) {
    if (Level < 0 || Level >= static_cast<int>(IdStack.size())) return -1;
    while (Pop(S) >= Level) {
    }
    return static_cast<int>(IdStack.size()) - 1;
}

void TLog::SaveToFile(const std::wstring& FileName) { WriteToFile(FileName); }

std::wstring TLog::Timestamp() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    const wchar_t sep = rtl::FormatSettings.TimeSeparator;
    return rtl::Format(L"%04u%02u%02u.%02u%lc%02u%lc%02u%lc%03u ", t.wYear, t.wMonth, t.wDay, t.wHour, sep, t.wMinute,
                         sep, t.wSecond, sep, t.wMilliseconds);
}

std::wstring TLog::StripTimestamp(const std::wstring& Line) {
    return Line.size() > kTimestampLength ? Line.substr(kTimestampLength) : std::wstring();
}

std::wstring TLog::Indent() { return {}; }

void TLog::AddLine(std::wstring& S) {
    S = Timestamp() + Indent() + S;
    ++FCount;
}

void TLog::AddLines(const rtl::TStringList& List) {
    for (std::wstring s : List) AddLine(s);
}

std::wstring TLog::GetLine(int Idx) {
    (void)Idx;
    return {};
}

std::wstring TStringListLog::Indent() { return std::wstring(IdStack.size() * 2, L' '); }

void TStringListLog::AddLine(std::wstring& S) {
    TLog::AddLine(S);
    L.push_back(S);
}

void TStringListLog::AppendToLine(const std::wstring& S, int Idx) {
    if (Idx < 0 || Idx >= static_cast<int>(L.size())) return;
    if (Idx == FCount - 1) {
        L[static_cast<size_t>(Idx)] += S;
        return;
    }
    std::wstring line = rtl::TrimLeft(StripTimestamp(L[static_cast<size_t>(Idx)])) + S;
    AddLine(line);
}

std::wstring TStringListLog::GetLine(int Idx) {
    return Idx >= 0 && Idx < static_cast<int>(L.size()) ? L[static_cast<size_t>(Idx)] : std::wstring();
}

void TStringListLog::WriteToFile(const std::wstring& FileName) {
    std::wstring text;
    for (const auto& line : L) text += line + L"\r\n";
    const rtl::TEncoding& utf8 = rtl::TEncoding::UTF8();
    rtl::SaveBytesToFile(FileName, std::string(utf8.GetPreamble()) + utf8.GetBytes(text));
}
