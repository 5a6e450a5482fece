#include "win32/service.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "base/ntstatus.h"
#include "base/text.h"
#include "base/winerror.h"
#include "machine/hostchannel.h"
#include "machine/registry_defs.h"
#include "win32/handle.h"
#include "win32/message.h"
#include "win32/registry.h"
#include "win32/thread.h"

namespace {

// The service thread's message for a control request (wParam: the code).
constexpr UINT CM_SERVICE_CONTROL_CODE = WM_USER + 0x51;

// How long the dispatcher waits for the manager's answer to its hello.
constexpr int kHelloTimeoutMs = 10000;

struct Dispatcher {
    std::mutex m;
    hostproto::Channel channel;  // the manager's control channel, once connected
    std::u16string name;
    LPHANDLER_FUNCTION_EX handler = nullptr;
    LPVOID context = nullptr;
    bool stopped = false;
};

Dispatcher& dispatcher() {
    static auto* d = new Dispatcher;
    return *d;
}

SERVICE_STATUS_HANDLE kStatusHandle = reinterpret_cast<SERVICE_STATUS_HANDLE>(0x5e7);

// The service channel's hello: the manager must answer it as one of this
// protocol's version.
bool connect(hostproto::Channel& channel) {
    using namespace hostproto;
    channel.set_accept_fds(false);
    const Hello h = hello_of(Role::service);
    Message m;
    HelloStatus r{};
    return channel.send(Type::service_hello, 0, {bytes_of(h)}) &&
           channel.receive(m, kHelloTimeoutMs, kMaxServiceMessage) == Channel::Result::ok &&
           m.type() == reply_of(Type::service_hello) && m.body.size() == sizeof r && m.record(r) &&
           r.status == STATUS_SUCCESS && r.version == kVersion;
}

}  // namespace

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable) {
    if (!lpServiceStartTable || !lpServiceStartTable[0].lpServiceName || !lpServiceStartTable[0].lpServiceProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const char* fd_text = std::getenv("ZX_SERVICE_CONTROL_FD");
    Dispatcher& d = dispatcher();
    {
        std::lock_guard g(d.m);
        if (!fd_text || d.channel.valid()) {
            SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
            return FALSE;
        }
        hostproto::Channel channel(std::atoi(fd_text));
        if (!connect(channel)) {
            SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
            return FALSE;
        }
        d.channel = std::move(channel);
        const char* name = std::getenv("ZX_SERVICE_NAME");
        d.name = name ? base::to_u16(name) : std::u16string(lpServiceStartTable[0].lpServiceName);
    }
    std::u16string arg0 = d.name;
    LPSERVICE_MAIN_FUNCTIONW main = lpServiceStartTable[0].lpServiceProc;
    std::thread service([main, &arg0] {
        LPWSTR argv[] = {arg0.data(), nullptr};
        main(1, argv);
    });
    for (;;) {
        {
            std::lock_guard g(d.m);
            if (d.stopped) break;
        }
        hostproto::Message m;
        const auto got = d.channel.receive(m, 20, hostproto::kMaxServiceMessage);
        if (got == hostproto::Channel::Result::timeout) continue;
        if (got != hostproto::Channel::Result::ok) break;  // the manager went away
        hostproto::ServiceControl c{};
        if (m.type() != uint16_t(hostproto::Type::service_control) || m.body.size() != sizeof c || !m.record(c))
            continue;
        LPHANDLER_FUNCTION_EX h;
        LPVOID ctx;
        {
            std::lock_guard g(d.m);
            h = d.handler;
            ctx = d.context;
        }
        if (h) h(c.control, 0, nullptr, ctx);
    }
    service.join();
    return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR lpServiceName, LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                    LPVOID lpContext) {
    Dispatcher& d = dispatcher();
    std::lock_guard g(d.m);
    if (!d.channel.valid()) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return nullptr;
    }
    if (!lpServiceName || !base::iequals(std::u16string_view(lpServiceName), d.name)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    d.handler = lpHandlerProc;
    d.context = lpContext;
    return kStatusHandle;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus) {
    Dispatcher& d = dispatcher();
    std::lock_guard g(d.m);
    if (hServiceStatus != kStatusHandle || !d.channel.valid()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!lpServiceStatus) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (lpServiceStatus->dwCurrentState < SERVICE_STOPPED || lpServiceStatus->dwCurrentState > SERVICE_PAUSED) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    static_assert(sizeof(hostproto::ServiceStatus) == sizeof(SERVICE_STATUS));
    if (!d.channel.send(hostproto::Type::service_status, 0, {hostproto::bytes_of(*lpServiceStatus)})) {
        SetLastError(ERROR_PIPE_NOT_CONNECTED);
        return FALSE;
    }
    if (lpServiceStatus->dwCurrentState == SERVICE_STOPPED) d.stopped = true;
    return TRUE;
}

namespace win32::svc {

TService::TService() = default;
TService::~TService() = default;

void TService::report(DWORD state, DWORD exit_code) {
    state_.store(state);
    SERVICE_STATUS s{};
    s.dwServiceType = ServiceType;
    s.dwCurrentState = state;
    if (state != SERVICE_START_PENDING && state != SERVICE_STOPPED)
        s.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;
    s.dwWin32ExitCode = exit_code;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
                         state == SERVICE_PAUSE_PENDING || state == SERVICE_CONTINUE_PENDING;
    s.dwCheckPoint = pending ? ++checkpoint_ : 0;
    s.dwWaitHint = pending ? 5000 : 0;
    if (!pending) checkpoint_ = 0;
    if (sink_) sink_(s);
}

void TService::Run(StatusSink sink) {
    sink_ = std::move(sink);
    MSG m;
    PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue
    thread_id_.store(GetCurrentThreadId());
    terminated_.store(false);
    running_.store(true);
    report(SERVICE_START_PENDING);
    DWORD exit_code = 0;
    // An exception in a handler ends the service: it is reported and the
    // service stops with ERROR_EXCEPTION_IN_SERVICE.
    try {
        bool started = true;
        if (OnStart) OnStart(this, started);
        if (started) {
            report(SERVICE_RUNNING);
            if (OnExecute)
                OnExecute(this);
            else
                while (!terminated_.load()) ProcessRequests(true);
        }
    } catch (const std::exception& e) {
        exit_code = ERROR_EXCEPTION_IN_SERVICE;
        ErrorMessage = base::to_wide(std::string(e.what()));
    } catch (...) {
        exit_code = ERROR_EXCEPTION_IN_SERVICE;
        ErrorMessage = L"unknown exception";
    }
    if (exit_code)
        std::fprintf(stderr, "service %s: %s\n", base::to_utf8(Name).c_str(), base::to_utf8(ErrorMessage).c_str());
    running_.store(false);
    // Requests still queued find no service.
    while (PeekMessageW(&m, reinterpret_cast<HWND>(-1), CM_SERVICE_CONTROL_CODE, CM_SERVICE_CONTROL_CODE, PM_REMOVE)) {
    }
    report(SERVICE_STOPPED, exit_code);
}

bool TService::Controller(DWORD code) {
    if (!running_.load()) return false;
    return PostThreadMessageW(thread_id_.load(), CM_SERVICE_CONTROL_CODE, code, 0) != FALSE;
}

void TService::ProcessRequests(bool WaitForMessage) {
    MSG m;
    if (WaitForMessage) {
        if (GetMessageW(&m, reinterpret_cast<HWND>(-1), 0, 0) <= 0) return;
        if (m.message == CM_SERVICE_CONTROL_CODE) handle(static_cast<DWORD>(m.wParam));
    }
    while (PeekMessageW(&m, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE))
        if (m.message == CM_SERVICE_CONTROL_CODE) handle(static_cast<DWORD>(m.wParam));
}

void TService::handle(DWORD code) {
    const DWORD before = state_.load();
    switch (code) {
        case SERVICE_CONTROL_STOP: {
            report(SERVICE_STOP_PENDING);
            bool stopped = true;
            if (OnStop) OnStop(this, stopped);
            if (stopped)
                terminated_.store(true);
            else
                report(before);
            break;
        }
        case SERVICE_CONTROL_PAUSE: {
            report(SERVICE_PAUSE_PENDING);
            bool paused = true;
            if (OnPause) OnPause(this, paused);
            report(paused ? SERVICE_PAUSED : before);
            break;
        }
        case SERVICE_CONTROL_CONTINUE: {
            report(SERVICE_CONTINUE_PENDING);
            bool continued = true;
            if (OnContinue) OnContinue(this, continued);
            report(continued ? SERVICE_RUNNING : before);
            break;
        }
        case SERVICE_CONTROL_SHUTDOWN:
            if (OnShutdown) OnShutdown(this);
            terminated_.store(true);
            break;
        case SERVICE_CONTROL_INTERROGATE:
            report(before);
            break;
        default:
            break;
    }
}

namespace {

TService* g_service = nullptr;
SERVICE_STATUS_HANDLE g_status = nullptr;

DWORD handler(DWORD code, DWORD, LPVOID, LPVOID) {
    if (!g_service) return ERROR_SERVICE_NOT_ACTIVE;
    if (code > SERVICE_CONTROL_SHUTDOWN) return ERROR_INVALID_SERVICE_CONTROL;
    return g_service->Controller(code) ? NO_ERROR : ERROR_SERVICE_NOT_ACTIVE;
}

void service_main(DWORD, LPWSTR* argv) {
    g_status = RegisterServiceCtrlHandlerExW(argv[0], handler, nullptr);
    if (!g_status) return;
    g_service->Run([](const SERVICE_STATUS& s) {
        SERVICE_STATUS copy = s;
        SetServiceStatus(g_status, &copy);
    });
}

}  // namespace

TServiceApplication& Application() {
    static auto* a = new TServiceApplication;
    return *a;
}

void TServiceApplication::Initialize(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "/install" || a == "-install") installing_ = true;
        if (a == "/uninstall" || a == "-uninstall") uninstalling_ = true;
    }
    if (argc > 0) {
        char buf[4096];
        const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        image_ = base::to_u16(n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string(argv[0]));
    }
}

DWORD TServiceApplication::Run() {
    if (!service_) return ERROR_INVALID_PARAMETER;
    const std::u16string name = base::to_u16(service_->Name);
    const std::u16string key = u"SYSTEM\\CurrentControlSet\\Services\\" + name;
    if (uninstalling_) {
        const LSTATUS r = RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
        return r == ERROR_SUCCESS ? 0 : static_cast<DWORD>(r);
    }
    if (installing_) {
        HKEY k;
        DWORD disp = 0;
        LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                    KEY_ALL_ACCESS, nullptr, &k, &disp);
        if (r != ERROR_SUCCESS) return static_cast<DWORD>(r);
        const DWORD type = service_->ServiceType, start = service_->StartType, error_control = 1;
        RegSetValueExW(k, u"Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), 4);
        RegSetValueExW(k, u"Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&start), 4);
        RegSetValueExW(k, u"ErrorControl", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&error_control), 4);
        RegSetValueExW(k, u"ImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(image_.c_str()),
                       static_cast<DWORD>((image_.size() + 1) * 2));
        const std::u16string display = base::to_u16(service_->DisplayName);
        r = RegSetValueExW(k, u"DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE*>(display.c_str()),
                           static_cast<DWORD>((display.size() + 1) * 2));
        RegCloseKey(k);
        return r == ERROR_SUCCESS ? 0 : static_cast<DWORD>(r);
    }
    g_service = service_;
    std::u16string n = name;
    SERVICE_TABLE_ENTRYW table[] = {{n.data(), service_main}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) return GetLastError();
    g_service = nullptr;
    return 0;
}

}  // namespace win32::svc
