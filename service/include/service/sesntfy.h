// sesntfy: user-session events (console connect and disconnect, logon,
// logoff, lock, unlock, ...) as calls of registered client procedures.
//
// One notification thread owns a hidden window registered for the session
// notifications of all sessions and takes them from its own queue; each
// event calls the clients in registration order, directly on that thread
// (CbSync false) or queued to the program's main thread (CbSync true, run
// by sesntfy_CheckSynchronize there). The client list and its lock live as
// long as the thread object: after the loop has ended (WM_QUIT or an
// exception) registering and unregistering answer false.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include <windows.h>
#include "service/svcGLOB.h"

enum TWtsSessionChangeEv : int {
    WTS_EV_NONE = 0,
    WTS_EV_CONSOLE_CONNECT = 1,
    WTS_EV_CONSOLE_DISCONNECT = 2,
    WTS_EV_REMOTE_CONNECT = 3,
    WTS_EV_REMOTE_DISCONNECT = 4,
    WTS_EV_SESSION_LOGON = 5,
    WTS_EV_SESSION_LOGOFF = 6,
    WTS_EV_SESSION_LOCK = 7,
    WTS_EV_SESSION_UNLOCK = 8,
    WTS_EV_SESSION_REMOTE_CONTROL = 9,
    WTS_EV_SESSION_CREATE = 10,
    WTS_EV_SESSION_TERMINATE = 11,
    WTS_EV_NUMOF = 12,
};

// The event's enumerator name for 0 to 12, else empty.
const wchar_t* WtsEventName(int Ev);

// A procedure bound to an object: the object and its member, compared as a pair.
struct TSesNtfyCallback {
    void* Object = nullptr;
    void (*Proc)(void* Object, TWtsSessionChangeEv Ev, int32_t Session, uintptr_t Ref) = nullptr;
    bool operator==(const TSesNtfyCallback&) const = default;
};

struct TSesNtfyClientInfo {
    TSesNtfyCallback CbProc;
    bool CbSync = false;
    uintptr_t CbRef = 0;
    bool operator==(const TSesNtfyClientInfo&) const = default;
};

class TSesNtfyThread {
public:
    TSesNtfyThread();
    ~TSesNtfyThread();
    TSesNtfyThread(const TSesNtfyThread&) = delete;
    TSesNtfyThread& operator=(const TSesNtfyThread&) = delete;

    bool RegisterCallback(const TSesNtfyClientInfo& ClientInfo);
    bool UnRegisterCallback(const TSesNtfyClientInfo& ClientInfo);

    HANDLE Handle() const { return hThread; }
    DWORD ThreadID() const { return dwThreadId; }
    bool Registered() const { return bRegistered; }
    bool LoopEnded() const;
    // Clients now (tests).
    size_t ClientCount() const;

    // The thread's ready event (signalled once set up); owned by the unit.
    static HANDLE ReadyEvent;

private:
    static DWORD Run(LPVOID Self);
    void Execute();
    void HandleWtsSessionChange(TWtsSessionChangeEv Ev, int32_t Session);

    HANDLE hThread = nullptr;
    DWORD dwThreadId = 0;
    bool bRegistered = false;  // written by the thread before it signals ready
    bool bTerminate = false;   // the thread's own
    HWND frmSesNtfy = nullptr;
    mutable std::mutex protCallback;
    std::vector<TSesNtfyClientInfo> lstClients;  // protCallback
    bool bLoopEnded = false;                     // protCallback
};

bool sesntfy_Init(TLogProc LogSink);
void sesntfy_Done();
bool sesntfy_RegisterCallback(const TSesNtfyClientInfo& ClientInfo);
bool sesntfy_UnRegisterCallback(const TSesNtfyClientInfo& ClientInfo);
// The one notification thread (nullptr when none).
TSesNtfyThread* sesntfy_Thread();
// On the program's main thread: runs the queued calls of CbSync clients.
void sesntfy_CheckSynchronize();

// The module reaches the notification unit through this port: the default
// is the unit above; a test sets its own to make a step fail.
struct TSesNtfyPort {
    bool (*Init)(TLogProc LogSink) = sesntfy_Init;
    void (*Done)() = sesntfy_Done;
    bool (*RegisterCallback)(const TSesNtfyClientInfo& ClientInfo) = sesntfy_RegisterCallback;
    bool (*UnRegisterCallback)(const TSesNtfyClientInfo& ClientInfo) = sesntfy_UnRegisterCallback;
};
const TSesNtfyPort& svcSesNtfyPort();
// nullptr: the unit itself.
void svcSetSesNtfyPort(const TSesNtfyPort* Port);
