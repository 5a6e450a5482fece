// cmd: one hidden command interpreter (the program "ComSpec" names) with
// its standard input, output and error on pipes, running one command line
// at a time. A command's output ends at the prompt marker the object sets as
// the interpreter's prompt, so the interpreter keeps running between
// commands and "echo %errorlevel%" reports the last command's exit code.
//
//   TCmd cmd(&log);
//   if (cmd.State & TCmd::csInitialized) {
//       rtl::TStringList out, err;
//       cmd.Exec(L"chcp 1250", &out, &err);
//   }
//
// Every step goes to the log (which may be nullptr). Exec never waits
// without bound: it reads standard output and standard error together,
// pauses between polls, and gives up (logged) when the interpreter ends or
// a command takes longer than TimeoutMs. Destroying the object ends the
// interpreter and every program it started.
#pragma once

#include <cstdint>
#include <string>

#include "rtl/SysUtils.h"
#include "setup/log.h"
#include <windows.h>

class TCmd {
public:
    // State bits.
    static constexpr uint8_t csPipes = 0x01;
    static constexpr uint8_t csStarted = 0x02;
    static constexpr uint8_t csInitialized = 0x04;
    // The default limit of one command: generous, for driver installs.
    static constexpr DWORD kDefaultTimeoutMs = 10 * 60 * 1000;

    // Builds the pipes, starts the interpreter and sets its prompt and code
    // page; State tells how far it got. Nothing is raised.
    TCmd(rtl::TStringList* OutLns, rtl::TStringList* ErrLns, TLog* Log, DWORD TimeoutMs = kDefaultTimeoutMs);
    explicit TCmd(TLog* Log, DWORD TimeoutMs = kDefaultTimeoutMs);
    ~TCmd();
    TCmd(const TCmd&) = delete;
    TCmd& operator=(const TCmd&) = delete;

    // Runs one command line; its output lines are appended to OutLns, its
    // error text to ErrLns (either may be nullptr). True when the command
    // was written and its output read up to the prompt. "prompt", "exit"
    // and "powershell" alone are not passed on: an empty line is written.
    bool Exec(const std::wstring& Cmd, rtl::TStringList* OutLns, rtl::TStringList* ErrLns);

    uint8_t State = 0;

    HANDLE ProcessInputRD = nullptr;
    HANDLE ProcessInputWR = nullptr;
    HANDLE ProcessOutputRD = nullptr;
    HANDLE ProcessOutputWR = nullptr;
    HANDLE ProcessErrorRD = nullptr;
    HANDLE ProcessErrorWR = nullptr;
    TLog* Log;
    SECURITY_ATTRIBUTES Security{};
    PROCESS_INFORMATION ProcessInfo{};
    // The last command as written (in the interpreter's code page), whose
    // echo is dropped from the output.
    std::wstring LastCmd;
    std::wstring sPrompt;
    uint16_t CmdCodePage = 0;
    const DWORD TimeoutMs;

private:
    bool ReadPipes(rtl::TStringList* OutLns, rtl::TStringList* ErrLns);
    // Output lines up to the prompt; what standard error holds meanwhile is
    // kept in Err.
    bool ReadOutput(rtl::TStringList* OutLns, std::string& Err);
    // What the pipe holds now, without waiting.
    bool ReadAvailable(HANDLE Pipe, std::string& Bytes);
    void GetCmdCodePage(const std::wstring& Line);
    std::wstring Decode(const std::string& Bytes) const;

    int LogAdd(const std::wstring& S) { return Log ? Log->Add(S) : -1; }
    int LogPush(const std::wstring& S) { return Log ? Log->Push(S) : -1; }
    int LogPop(const std::wstring& S) { return Log ? Log->Pop(S) : -1; }

    HANDLE Job = nullptr;
};
