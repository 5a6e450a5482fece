#include "setup/cmd.h"

#include <windows.h>
#include "rtl/Encoding.h"
#include "shared/Tools.h"

using rtl::Format;
using rtl::TStringList;

namespace {

// The pause between two polls of the pipes.
constexpr DWORD kPollMs = 5;
// How long Destroy lets the interpreter end after its input closed.
constexpr DWORD kEndWaitMs = 500;

// Milliseconds of the performance counter (the tick count is too coarse
// for the limit).
// Microseconds of the performance counter (kept exact so a time limit
// never ends early by a rounded-down millisecond).
int64_t NowUs() {
    LARGE_INTEGER c, f;
    QueryPerformanceCounter(&c);
    QueryPerformanceFrequency(&f);
    return c.QuadPart / f.QuadPart * 1000000 + c.QuadPart % f.QuadPart * 1000000 / f.QuadPart;
}

bool ends_with(const std::wstring& s, const std::wstring& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void close_handle(HANDLE& h) {
    if (h) CloseHandle(h);
    h = nullptr;
}

}  // namespace

TCmd::TCmd(TLog* Log, DWORD TimeoutMs) : TCmd(nullptr, nullptr, Log, TimeoutMs) {}

TCmd::TCmd(TStringList* OutLns, TStringList* ErrLns, TLog* Log, DWORD TimeoutMs) : Log(Log), TimeoutMs(TimeoutMs) {
    State = 0;
    Security = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};

    LogPush(L"Command::Create - Create Pipes ... ");
    struct {
        const wchar_t* name;
        HANDLE* rd;
        HANDLE* wr;
    } pipes[] = {{L"Command::Create Input Pipe", &ProcessInputRD, &ProcessInputWR},
                 {L"Command::Create Output Pipe", &ProcessOutputRD, &ProcessOutputWR},
                 {L"Command::Create Error Pipe", &ProcessErrorRD, &ProcessErrorWR}};
    bool all = true;
    for (auto& p : pipes) {
        if (CreatePipe(p.rd, p.wr, &Security, 0)) {
            LogAdd(std::wstring(p.name) + L" Ok.");
        } else {
            LogAdd(std::wstring(p.name) + L" FAILED. " + GetLastErrorText());
            *p.rd = *p.wr = nullptr;
            all = false;
        }
    }
    if (!all) {
        LogPop(L"FAILED.");
        return;
    }
    // Our own ends stay with us: a child holding the input's write end would
    // never see its input end.
    for (HANDLE h : {ProcessInputWR, ProcessOutputRD, ProcessErrorRD}) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    State |= csPipes;
    LogPop(L"Ok.");

    std::wstring comspec;
    if (DWORD n = GetEnvironmentVariableW(u"ComSpec", nullptr, 0)) {
        std::u16string buf(n, u'\0');
        buf.resize(GetEnvironmentVariableW(u"ComSpec", buf.data(), n));
        comspec = base::to_wide(buf);
    }
    LogPush(Format(L"Command::Create - Create Process \"%ls\" ... ", comspec.c_str()));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    si.hStdInput = ProcessInputRD;
    si.hStdOutput = ProcessOutputWR;
    si.hStdError = ProcessErrorWR;
    const std::u16string app = base::to_u16(comspec);
    if (!CreateProcessW(app.c_str(), nullptr, &Security, &Security, TRUE, CREATE_NEW_CONSOLE | 0x100000, nullptr,
                        nullptr, &si, &ProcessInfo)) {
        LogPop(L"FAILED. " + GetLastErrorText());
        return;
    }
    State |= csStarted;
    // The interpreter and whatever it starts end with this object.
    Job = CreateJobObjectW(nullptr, nullptr);
    if (Job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(Job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
            !AssignProcessToJobObject(Job, ProcessInfo.hProcess))
            close_handle(Job);
    }
    // The child has its ends now; ours would keep its pipes open after it ends.
    close_handle(ProcessInputRD);
    close_handle(ProcessOutputWR);
    close_handle(ProcessErrorWR);
    LogPop(L"Ok.");

    LogPush(L"Command::Create - Initilize ... ");
    sPrompt = L"DV_COMMAND_INPUT>";
    TStringList temp;
    TStringList* out = OutLns ? OutLns : &temp;
    if (Exec(L"prompt DV_COMMAND_INPUT$G", out, ErrLns) && Exec(L"chcp", out, ErrLns)) State |= csInitialized;
    LogPop(State & csInitialized ? L"Ok." : L"FAILED.");
}

TCmd::~TCmd() {
    if (State & csStarted) {
        // End of input ends an idle interpreter; the job ends everything left.
        close_handle(ProcessInputWR);
        if (WaitForSingleObject(ProcessInfo.hProcess, kEndWaitMs) != WAIT_OBJECT_0 && !Job)
            TerminateProcess(ProcessInfo.hProcess, 1);
        if (Job) TerminateJobObject(Job, 1);
        close_handle(Job);
        WaitForSingleObject(ProcessInfo.hProcess, kEndWaitMs);
        close_handle(ProcessInfo.hProcess);
        close_handle(ProcessInfo.hThread);
    }
    for (HANDLE* h : {&ProcessInputRD, &ProcessInputWR, &ProcessOutputRD, &ProcessOutputWR, &ProcessErrorRD,
                      &ProcessErrorWR})
        close_handle(*h);
}

bool TCmd::Exec(const std::wstring& Cmd, TStringList* OutLns, TStringList* ErrLns) {
    if (!(State & csStarted)) {
        // Nothing would ever answer on the pipes.
        LogAdd(Format(L"Command::Exec \"%ls\" FAILED. No command interpreter.", Cmd.c_str()));
        return false;
    }
    const std::wstring word = rtl::LowerCase(rtl::Trim(Cmd));
    std::string bytes;
    if (word == L"prompt" || word == L"exit" || word == L"powershell") {
        // These would change the prompt, end the interpreter or start
        // another shell.
        bytes = "\r\n";
        DWORD written = 0;
        if (!WriteFile(ProcessInputWR, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) return false;
    } else {
        // The command as ANSI text, then in the interpreter's code page.
        const rtl::TEncoding& ansi = rtl::TEncoding::ANSI();
        bytes = ansi.GetBytes(Cmd);
        if (CmdCodePage) bytes = rtl::TEncoding::GetEncoding(CmdCodePage).GetBytes(ansi.GetString(bytes));
        bytes += "\r\n";
        LogPush(Format(L"Command::Exec \"%ls\" ... ", Cmd.c_str()));
        DWORD written = 0;
        if (!WriteFile(ProcessInputWR, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
            LogPop(L"FAILED. " + GetLastErrorText());
            return false;
        }
        LogPop(L"Ok.");
        // As the interpreter got it: characters the code pages lack are "?"
        // in its echo too.
        LastCmd = Decode(bytes.substr(0, bytes.size() - 2));
    }

    const size_t before = OutLns ? OutLns->size() : 0;
    LogPush(L"Command::Exec Reading Pipes ... ");
    if (!ReadPipes(OutLns, ErrLns)) {
        LogPop(L"FAILED.");
        return false;
    }
    LogPop(L"Ok.");

    if (OutLns) {
        if (OutLns->size() == before) {
            LogAdd(L"Command::Exec: WARNING - no output.");
        } else {
            const std::wstring t = rtl::TrimLeft(Cmd);
            if (rtl::LowerCase(t.substr(0, t.find(L' '))) == L"chcp") GetCmdCodePage(OutLns->back());
        }
    }
    return true;
}

bool TCmd::ReadPipes(TStringList* OutLns, TStringList* ErrLns) {
    std::string err;
    LogPush(L"Reading Output Pipe ... ");
    if (!ReadOutput(OutLns, err)) {
        LogPop(L"FAILED. " + GetLastErrorText());
        return false;
    }
    LogPop(L"Ok.");
    if (!ErrLns) return true;
    LogPush(L"Reading Error Pipe ... ");
    std::string more;
    bool ok;
    while ((ok = ReadAvailable(ProcessErrorRD, more)) && !more.empty()) err += more;
    // The whole text is split into lines, so a line read in two parts stays one.
    for (auto& line : rtl::SplitLines(Decode(err))) ErrLns->push_back(std::move(line));
    if (ok)
        LogPop(L"Ok.");
    else
        LogPop(L"FAILED. " + GetLastErrorText());
    return ok;
}

bool TCmd::ReadAvailable(HANDLE Pipe, std::string& Bytes) {
    Bytes.clear();
    DWORD avail = 0;
    if (!PeekNamedPipe(Pipe, nullptr, 0, nullptr, &avail, nullptr)) return false;
    if (avail == 0) return true;
    Bytes.resize(avail);
    DWORD got = 0;
    const bool ok = ReadFile(Pipe, Bytes.data(), avail, &got, nullptr);
    Bytes.resize(got);
    return ok;
}

std::wstring TCmd::Decode(const std::string& Bytes) const {
    return CmdCodePage ? rtl::TEncoding::GetEncoding(CmdCodePage).GetString(Bytes) : rtl::TEncoding::ANSI().GetString(Bytes);
}

bool TCmd::ReadOutput(TStringList* OutLns, std::string& Err) {
    // Bytes are split at CR LF before they are decoded, so a character or
    // the prompt read in two parts is whole.
    std::string pending, chunk;
    bool added = false;
    const int64_t deadline = NowUs() + static_cast<int64_t>(TimeoutMs) * 1000;
    bool ended = false;
    for (;;) {
        if (!ReadAvailable(ProcessOutputRD, chunk)) return false;
        bool got = !chunk.empty();
        pending += chunk;
        for (size_t eol; (eol = pending.find("\r\n")) != std::string::npos;) {
            const std::wstring line = Decode(pending.substr(0, eol));
            pending.erase(0, eol + 2);
            if (!LastCmd.empty() && ends_with(line, LastCmd)) continue;  // the interpreter's echo
            if (OutLns) OutLns->push_back(line);
            added = true;
        }
        if (got && ends_with(Decode(pending), sPrompt)) {
            // The empty line the interpreter writes ahead of its prompt.
            if (OutLns && added) OutLns->pop_back();
            return true;
        }
        // Standard error is read meanwhile: a full error pipe would stop
        // the command before its prompt.
        if (ReadAvailable(ProcessErrorRD, chunk) && !chunk.empty()) {
            Err += chunk;
            got = true;
        }
        if (got) continue;
        if (ended) {
            DWORD code = 0;
            GetExitCodeProcess(ProcessInfo.hProcess, &code);
            LogAdd(Format(L"Command::Exec ERROR - the command interpreter has ended (exit code %u).", code));
            SetLastError(ERROR_BROKEN_PIPE);
            return false;
        }
        if (NowUs() >= deadline) {
            LogAdd(Format(L"Command::Exec ERROR - no prompt of the command interpreter within %u ms.", TimeoutMs));
            SetLastError(ERROR_TIMEOUT);
            return false;
        }
        // Wakes early when the interpreter ends; one more round then reads
        // what it left.
        ended = WaitForSingleObject(ProcessInfo.hProcess, kPollMs) != WAIT_TIMEOUT;
    }
}

void TCmd::GetCmdCodePage(const std::wstring& Line) {
    const size_t a = Line.find_first_of(L"0123456789");
    const size_t b = a == std::wstring::npos ? a : Line.find_first_not_of(L"0123456789", a);
    int32_t v = 0;
    if (a == std::wstring::npos ||
        !rtl::TryStrToInt(Line.substr(a, b == std::wstring::npos ? std::wstring::npos : b - a), v) || v > 0xFFFF) {
        LogAdd(L"Command::GetCmdCodePage WARNING - No Codepage recognized.");
        return;
    }
    CmdCodePage = static_cast<uint16_t>(v);
}
