#include "service/sesntfy.h"

#include <atomic>
#include <deque>

#include "shared/Exception.h"
#include <windows.h>

HANDLE TSesNtfyThread::ReadyEvent = nullptr;

namespace {

TSesNtfyThread* g_thread = nullptr;
std::atomic<TLogProc> g_sink{nullptr};

void log(const std::wstring& t) {
    if (TLogProc s = g_sink.load()) s(t);
}

constexpr const wchar_t* kEventNames[] = {
    L"WTS_EV_NONE",           L"WTS_EV_CONSOLE_CONNECT",        L"WTS_EV_CONSOLE_DISCONNECT",
    L"WTS_EV_REMOTE_CONNECT", L"WTS_EV_REMOTE_DISCONNECT",      L"WTS_EV_SESSION_LOGON",
    L"WTS_EV_SESSION_LOGOFF", L"WTS_EV_SESSION_LOCK",           L"WTS_EV_SESSION_UNLOCK",
    L"WTS_EV_SESSION_REMOTE_CONTROL", L"WTS_EV_SESSION_CREATE", L"WTS_EV_SESSION_TERMINATE",
    L"WTS_EV_NUMOF"};

struct SyncCall {
    TSesNtfyCallback proc;
    TWtsSessionChangeEv ev;
    int32_t session;
    uintptr_t ref;
};
std::mutex g_sync_lock;
std::deque<SyncCall> g_sync_calls;

}  // namespace

const wchar_t* WtsEventName(int Ev) { return Ev >= 0 && Ev <= WTS_EV_NUMOF ? kEventNames[Ev] : L""; }

TSesNtfyThread::TSesNtfyThread() { hThread = CreateThread(nullptr, 0, Run, this, 0, &dwThreadId); }

TSesNtfyThread::~TSesNtfyThread() {
    if (hThread) CloseHandle(hThread);
}

DWORD TSesNtfyThread::Run(LPVOID Self) {
    static_cast<TSesNtfyThread*>(Self)->Execute();
    return 0;
}

bool TSesNtfyThread::LoopEnded() const {
    std::lock_guard g(protCallback);
    return bLoopEnded;
}

size_t TSesNtfyThread::ClientCount() const {
    std::lock_guard g(protCallback);
    return lstClients.size();
}

bool TSesNtfyThread::RegisterCallback(const TSesNtfyClientInfo& ClientInfo) {
    try {
        std::lock_guard g(protCallback);
        if (bLoopEnded) return false;
        lstClients.push_back(ClientInfo);
        return true;
    } catch (...) {
        return false;
    }
}

bool TSesNtfyThread::UnRegisterCallback(const TSesNtfyClientInfo& ClientInfo) {
    try {
        std::lock_guard g(protCallback);
        if (bLoopEnded) return false;
        for (auto it = lstClients.begin(); it != lstClients.end(); ++it)
            if (*it == ClientInfo) {
                lstClients.erase(it);
                return true;
            }
        return false;
    } catch (...) {
        return false;
    }
}

void TSesNtfyThread::Execute() {
    log(L"Thread.Init");
    frmSesNtfy = CreateWindowExW(0, u"TfrmSesNtfy", u"frmSesNtfy", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    bRegistered = WTSRegisterSessionNotification(frmSesNtfy, NOTIFY_FOR_ALL_SESSIONS) != FALSE;
    log(svcFormat(L"Thread.Init: bRegistered = %ls", bRegistered ? L"TRUE" : L"FALSE"));
    SetEvent(ReadyEvent);
    while (!bTerminate) {
        try {
            MSG m;
            if (!PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
                // Wait for the next message without taking it.
                if (GetMessageW(&m, nullptr, 0, 0) == FALSE) {
                    bTerminate = true;
                    continue;
                }
            }
            if (m.message == WM_QUIT) {
                bTerminate = true;
            } else if (m.message == WM_WTSSESSION_CHANGE) {
                log(svcFormat(L"ProcessMessages: WM_WTSSESSION_CHANGE wParam: %d lParam: %d.",
                              static_cast<int>(m.wParam), static_cast<int>(m.lParam)));
                HandleWtsSessionChange(static_cast<TWtsSessionChangeEv>(m.wParam), static_cast<int32_t>(m.lParam));
            }
        } catch (const Exception& e) {
            log(svcFormat(L"Thread.Execute: EXCEPTION in HandleMessages - %ls", e.Message().c_str()));
            bTerminate = true;
        }
    }
    log(L"Thread.Done.");
    {
        std::lock_guard g(protCallback);
        lstClients.clear();
        bLoopEnded = true;
    }
    if (bRegistered) WTSUnRegisterSessionNotification(frmSesNtfy);
    DestroyWindow(frmSesNtfy);
}

void TSesNtfyThread::HandleWtsSessionChange(TWtsSessionChangeEv Ev, int32_t Session) {
    std::lock_guard g(protCallback);
    log(L"HandleWtsSessionChange.");
    for (const TSesNtfyClientInfo& c : lstClients) {
        if (!c.CbProc.Proc) continue;
        if (c.CbSync) {
            std::lock_guard s(g_sync_lock);
            g_sync_calls.push_back({c.CbProc, Ev, Session, c.CbRef});
        } else {
            c.CbProc.Proc(c.CbProc.Object, Ev, Session, c.CbRef);
        }
    }
}

// How long a failed start-up waits for the notification thread to end.
constexpr DWORD kThreadEndWaitMs = 5000;

bool sesntfy_Init(TLogProc LogSink) {
    if (!LogSink) return false;
    LogSink(L"Init.");
    g_sink.store(LogSink);
    try {
        if (!g_thread) {
            TSesNtfyThread::ReadyEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            if (!TSesNtfyThread::ReadyEvent) throw Exception(L"CreateEvent failed");
            auto* t = new TSesNtfyThread();
            if (!t->Handle()) {
                delete t;
                throw Exception(L"CreateThread failed");
            }
            g_thread = t;
            // The ready event, or the thread's end when it fails before it.
            const HANDLE both[] = {TSesNtfyThread::ReadyEvent, t->Handle()};
            const DWORD w = WaitForMultipleObjects(2, both, FALSE, INFINITE);
            if (w != WAIT_OBJECT_0) throw Exception(L"The notification thread ended before it was ready");
        }
        log(L"Init: OK.");
        return true;
    } catch (const Exception& e) {
        log(svcFormat(L"Init: FAILED. %ls", e.Message().c_str()));
        // A thread that is still running is asked to end and given a
        // bounded time; one that does not end is left as it is (its object
        // and event stay with it).
        bool ended = true;
        if (g_thread) {
            PostThreadMessageW(g_thread->ThreadID(), WM_QUIT, 0, 0);
            ended = WaitForSingleObject(g_thread->Handle(), kThreadEndWaitMs) == WAIT_OBJECT_0;
            if (ended) delete g_thread;
            g_thread = nullptr;
        }
        if (ended && TSesNtfyThread::ReadyEvent) CloseHandle(TSesNtfyThread::ReadyEvent);
        TSesNtfyThread::ReadyEvent = nullptr;
        return false;
    }
}

void sesntfy_Done() {
    log(L"Done.");
    try {
        if (g_thread) {
            PostThreadMessageW(g_thread->ThreadID(), WM_QUIT, 0, 0);
            WaitForSingleObject(g_thread->Handle(), INFINITE);
            delete g_thread;
            g_thread = nullptr;
            CloseHandle(TSesNtfyThread::ReadyEvent);
            TSesNtfyThread::ReadyEvent = nullptr;
        }
    } catch (...) {
    }
}

bool sesntfy_RegisterCallback(const TSesNtfyClientInfo& ClientInfo) {
    const bool r = g_thread && g_thread->RegisterCallback(ClientInfo);
    log(svcFormat(L"RegisterCallback: Result = %ls.", r ? L"TRUE" : L"FALSE"));
    return r;
}

bool sesntfy_UnRegisterCallback(const TSesNtfyClientInfo& ClientInfo) {
    const bool r = g_thread && g_thread->UnRegisterCallback(ClientInfo);
    log(svcFormat(L"UnRegisterCallback: Result = %ls.", r ? L"TRUE" : L"FALSE"));
    return r;
}

TSesNtfyThread* sesntfy_Thread() { return g_thread; }

void sesntfy_CheckSynchronize() {
    for (;;) {
        SyncCall c;
        {
            std::lock_guard g(g_sync_lock);
            if (g_sync_calls.empty()) return;
            c = g_sync_calls.front();
            g_sync_calls.pop_front();
        }
        c.proc.Proc(c.proc.Object, c.ev, c.session, c.ref);
    }
}

namespace {
const TSesNtfyPort g_default_port;
std::atomic<const TSesNtfyPort*> g_port{&g_default_port};
}  // namespace

const TSesNtfyPort& svcSesNtfyPort() { return *g_port.load(); }
void svcSetSesNtfyPort(const TSesNtfyPort* Port) { g_port.store(Port ? Port : &g_default_port); }
