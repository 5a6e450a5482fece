// log: the setup's nested, time-stamped log.
//
// Every line starts with the local time "yyyymmdd.hh:nn:ss:zzz " and two
// blanks for each open level. Push opens a level with its line; Pop closes
// the innermost one with a result text: appended to the step's own line when
// nothing was logged since, otherwise a new line repeats the step's text
// followed by the result.
//
//   TStringListLog log;
//   log.Push(L"Removing device ... ");
//   log.Add(L"pnputil /remove-device ...");
//   log.Pop(L"OK.");          // "...  Removing device ... OK." on a new line
#pragma once

#include <string>
#include <vector>

#include "rtl/SysUtils.h"

class TLog {
public:
    TLog() = default;
    virtual ~TLog() = default;
    TLog(const TLog&) = delete;
    TLog& operator=(const TLog&) = delete;

    // The index of the new line.
    int Add(std::wstring S);
    // Each line in order (nothing for nullptr); Count - 1.
    int AddStrings(const rtl::TStringList* List);
    int Append(const std::wstring& S, int Idx);
    // Writes S at the current depth and opens a level on it; the new level.
    int Push(std::wstring S);
    // Closes the innermost level with S; the level now innermost, -1 when
    // none is open (also when none was).
    int Pop(const std::wstring& S);
    // Closes Level and every deeper level, each with S; -1 and nothing done
    // when Level is not open (negative or too deep).
    int Pop(const std::wstring& S, int Level);
    void SaveToFile(const std::wstring& FileName);

    int Count() const { return FCount; }
    int Depth() const { return static_cast<int>(IdStack.size()); }

protected:
    virtual std::wstring Timestamp();
    virtual std::wstring StripTimestamp(const std::wstring& Line);
    virtual std::wstring Indent();
    virtual void AfterPush() {}
    virtual void AfterPop() {}
    virtual void AddLine(std::wstring& S);
    virtual void AddLines(const rtl::TStringList& List);
    virtual void AppendToLine(const std::wstring& S, int Idx) = 0;

public:
    virtual std::wstring GetLine(int Idx);

protected:
    virtual void WriteToFile(const std::wstring& FileName) { (void)FileName; }

    int FCount = 0;
    std::vector<int> IdStack;
};

// Keeps the lines in memory; saves them as UTF-8 text with CR LF.
class TStringListLog : public TLog {
public:
    std::wstring GetLine(int Idx) override;
    const rtl::TStringList& Lines() const { return L; }

protected:
    std::wstring Indent() override;
    void AddLine(std::wstring& S) override;
    void AppendToLine(const std::wstring& S, int Idx) override;
    void WriteToFile(const std::wstring& FileName) override;

    rtl::TStringList L;
};
