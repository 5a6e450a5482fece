// Services: the calls a service process makes to its service control
// manager (simhost's, sim/simhost/include/simhost/services.h), and the
// service framework the service modules are built on.
//
// The manager starts a service's image as a process with a control channel
// (a socket named by ZX_SERVICE_CONTROL_FD, the service's name in
// ZX_SERVICE_NAME). StartServiceCtrlDispatcherW connects to it, runs the
// ServiceMain of the table's first entry on a thread of its own, and
// delivers each control code the manager sends to the registered handler on
// the dispatcher's thread; each SetServiceStatus travels back. It returns
// once the service reported SERVICE_STOPPED (or the channel broke). A
// process the manager did not start gets ERROR_FAILED_SERVICE_CONTROLLER_CONNECT.
//
// The channel is the host protocol's service channel (machine/hostproto.h):
// the dispatcher's hello first (a manager of another version fails the
// dispatcher with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT), then
// service_control messages from the manager and a service_status message
// for each SetServiceStatus.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/types.h"

constexpr DWORD SERVICE_KERNEL_DRIVER = 0x00000001;
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x00000020;

constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_SYSTEM_START = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;

constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

constexpr DWORD SERVICE_CONTROL_STOP = 0x00000001;
constexpr DWORD SERVICE_CONTROL_PAUSE = 0x00000002;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 0x00000003;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 0x00000004;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 0x00000005;

constexpr DWORD SERVICE_ACCEPT_STOP = 0x00000001;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x00000002;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x00000004;

// The exit code of a service that an exception ended.
constexpr DWORD ERROR_EXCEPTION_IN_SERVICE = 1064;

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};
static_assert(sizeof(SERVICE_STATUS) == 28);
using LPSERVICE_STATUS = SERVICE_STATUS*;

struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD dwControl, DWORD dwEventType, LPVOID lpEventData, LPVOID lpContext);
using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD dwNumServicesArgs, LPWSTR* lpServiceArgVectors);

struct SERVICE_TABLE_ENTRYW {
    LPWSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable);
// Only within the dispatcher's ServiceMain (ERROR_SERVICE_DOES_NOT_EXIST
// for another name, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT without one).
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR lpServiceName, LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                    LPVOID lpContext);
// ERROR_INVALID_DATA for a state that is none of the seven.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus);

namespace win32::svc {

// The service framework: one service module per process, its event
// handlers, and a service thread that runs them in order.
//
// Run (from ServiceMain, or a test) reports START_PENDING, runs OnStart on
// the service thread and, when it started, reports RUNNING and runs
// OnExecute; without OnExecute the thread takes control requests until a
// stop. Controller(code) hands a control request to the service thread
// (a message to its queue); ProcessRequests takes them there: stop runs
// OnStop, pause OnPause, continue OnContinue, shutdown OnShutdown, each
// reporting the state it leads to (a handler that answers false keeps the
// state). After stop or shutdown the service is Terminated; once OnExecute
// returns (or at once, when it did not start) Run reports STOPPED and
// returns. Defaults: every handler answers true; stop, pause/continue and
// shutdown are accepted.
class TService {
public:
    using StatusSink = std::function<void(const SERVICE_STATUS&)>;

    TService();
    virtual ~TService();
    TService(const TService&) = delete;
    TService& operator=(const TService&) = delete;

    std::wstring Name;
    std::wstring DisplayName;
    DWORD ServiceType = SERVICE_WIN32_OWN_PROCESS;
    DWORD StartType = SERVICE_AUTO_START;

    std::function<void(TService*, bool& Started)> OnStart;
    std::function<void(TService*)> OnExecute;
    std::function<void(TService*, bool& Stopped)> OnStop;
    std::function<void(TService*, bool& Paused)> OnPause;
    std::function<void(TService*, bool& Continued)> OnContinue;
    std::function<void(TService*)> OnShutdown;
    // The message of the exception that ended the service (empty while none
    // did); the service then stops with ERROR_EXCEPTION_IN_SERVICE.
    std::wstring ErrorMessage;

    // Runs the service on the calling thread (the service thread) until it
    // ends; every status goes to sink.
    void Run(StatusSink sink);
    // Any thread; false once the service thread is gone.
    bool Controller(DWORD code);
    // On the service thread: takes the waiting requests (with
    // WaitForMessage first waits for one) and handles them.
    void ProcessRequests(bool WaitForMessage);
    bool Terminated() const { return terminated_.load(); }
    DWORD Status() const { return state_.load(); }
    // The service thread's id (0 before Run).
    DWORD ThreadId() const { return thread_id_.load(); }

private:
    void report(DWORD state, DWORD exit_code = 0);
    void handle(DWORD code);

    StatusSink sink_;
    std::atomic<DWORD> state_{SERVICE_STOPPED};
    std::atomic<DWORD> thread_id_{0};
    std::atomic<bool> terminated_{false};
    std::atomic<bool> running_{false};
    DWORD checkpoint_ = 0;
};

// The service application: Run hands the module to the dispatcher, or, with
// the argument "/install" or "/uninstall", writes or removes its service
// key (HKLM\SYSTEM\CurrentControlSet\Services\<Name>: Type, Start,
// ErrorControl 1, ImagePath, DisplayName) and returns.
class TServiceApplication {
public:
    bool DelayInitialize = false;
    bool Installing() const { return installing_; }
    void Initialize(int argc, char** argv);
    void CreateForm(TService* service) { service_ = service; }
    // 0 on success, else the Win32 error.
    DWORD Run();

private:
    TService* service_ = nullptr;
    bool installing_ = false;
    bool uninstalling_ = false;
    std::u16string image_;
};

TServiceApplication& Application();

}  // namespace win32::svc
