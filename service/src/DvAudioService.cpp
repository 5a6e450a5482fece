#include "service/DvAudioService.h"

#include <algorithm>
#include <cwctype>

#include "service/svcFNs.h"
#include "service/svcGLOB.h"
#include "service/sysreq.h"
#include "shared/DvThread.h"
#include "shared/Exception.h"
#include <windows.h>

namespace {
TDvAudioService* g_service = nullptr;
}

TDvAudioService::TDvAudioService() {
    Name = SVC_NAME;
    DisplayName = SVC_DISPLAY_NAME;
    OnStart = [this](TService*, bool& s) { ServiceStart(s); };
    OnExecute = [this](TService*) { ServiceExecute(); };
    OnStop = [this](TService*, bool& s) { ServiceStop(s); };
    OnPause = [this](TService*, bool& p) { ServicePause(p); };
    OnContinue = [this](TService*, bool& c) { ServiceContinue(c); };
    OnShutdown = [this](TService*) { ServiceShutdown(); };
    SesNtfyClient.CbProc = TSesNtfyCallback{this, &TDvAudioService::SesNtfyCallback};
    SesNtfyClient.CbSync = false;
    SesNtfyClient.CbRef = 0;
    g_service = this;
}

TDvAudioService::~TDvAudioService() {
    if (g_service == this) g_service = nullptr;
}

void ServiceController(DWORD CtrlCode) {
    if (g_service) g_service->Controller(CtrlCode);
}

void TDvAudioService::ServiceStart(bool&) { RunState_.store(rsStarted); }

void TDvAudioService::ServiceExecute() {
    if (!Init()) {
        svcLog(L"ServiceExecute: Init FAILED.");
        return;
    }
    RunState_.store(rsRunning);
    while (RunState_.load() != rsStopped && RunState_.load() != rsShutDown) ProcessRequests(true);
}

void TDvAudioService::ServiceStop(bool&) {
    RunState_.store(rsStopped);
    Done();
}

void TDvAudioService::ServiceShutdown() {
    RunState_.store(rsShutDown);
    Done();
}

void TDvAudioService::ServicePause(bool&) { RunState_.store(rsPaused); }
void TDvAudioService::ServiceContinue(bool&) { RunState_.store(rsRunning); }

bool TDvAudioService::GetConfig() {
    SwCompCfg.reset();
    SwCompCfg = std::make_unique<TDvSwCompCfg>();
    if (!SwCompCfg->Init(DVSWCOMP_COMPONENT_ID, KEY_ALL_ACCESS)) return false;
    svcSetManagerApp(SwCompCfg->ManagerApp());
    svcLog(L"Init: ManagerProcess is \"%ls\"", SwCompCfg->ManagerApp().c_str());
    return true;
}

void TDvAudioService::AddState(DWORD Bits, const std::wstring& Text) {
    WriteState(SwCompCfg->State() | Bits);
    svcLog(L"%ls", Text.c_str());
}

void TDvAudioService::WriteState(DWORD Value) {
    SwCompCfg->SetState(Value);
    CopyStateToComponents(Value);
}

bool TDvAudioService::Init() {
    try {
        std::wstring name = Name;
        std::transform(name.begin(), name.end(), name.begin(),
                       [](wchar_t c) { return static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c))); });
        TTimeOut* timeout = TDvThread::Create<TTimeOut>(name + L": OpenConfig:TimeOut", 30000);
        int retries = 0;
        try {
            bool ok = GetConfig();
            while (!ok && timeout->State() == TTimeOut::tsWaiting) {
                ++retries;
                svcLog(L"Init: GetConfig FAILED. Retry %d.", retries);
                Sleep(500);
                ok = GetConfig();
            }
        } catch (...) {
            timeout->Discard();
            throw;
        }
        if (timeout->State() != TTimeOut::tsWaiting) {
            timeout->Discard();
            return false;
        }
        svcLog(L"Init: GetConfig SUCCESS. Retries %d.", retries);
        timeout->Discard();
        WriteState(0);
        DeferUserStarts();

        if (!CheckSysResources(svcLogSink()))
            AddState(SVC_STATE_INIT_DONE | SVC_STATE_RESOURCES_RAISED,
                     L"Init: Insufficient Resources. System needs Restart.");
        else
            svcLog(L"Init: Resource Check OK.");

        if (!ConnectDvCoreIf()) AddState(SVC_STATE_ERROR | SVC_STATE_ERR_COREIF, L"Init: ConnectDvCoreIf FAILED.");

        const TSesNtfyPort& sesntfy = svcSesNtfyPort();
        if (sesntfy.Init(svcLogSink())) {
            SesNtfyClient.CbProc = TSesNtfyCallback{this, &TDvAudioService::SesNtfyCallback};
            if (!sesntfy.RegisterCallback(SesNtfyClient))
                AddState(SVC_STATE_ERROR | SVC_STATE_ERR_SESNTFY_REGISTER, L"Init: sesntfy_RegisterCallback FAILED.");
        } else {
            AddState(SVC_STATE_ERROR | SVC_STATE_ERR_SESNTFY_INIT, L"Init: sesntfy_Init FAILED.");
        }

        if ((SwCompCfg->State() & SVC_STATE_ERROR) == 0) AddState(SVC_STATE_INIT_DONE, L"Init: SUCCESS.");
    } catch (const Exception& e) {
        // Without an open key nothing can be written; a failing write passes on.
        if (SwCompCfg && SwCompCfg->IsOpen()) AddState(SVC_STATE_ERROR | SVC_STATE_ERR_EXCEPTION, e.Message());
        else svcLog(L"%ls", e.Message().c_str());
    }
    ReleaseUserStarts();
    return true;
}

void TDvAudioService::Done() {
    const TSesNtfyPort& sesntfy = svcSesNtfyPort();
    if (!sesntfy.UnRegisterCallback(SesNtfyClient)) svcLog(L"Done: WARNING sesntfy_UnRegisterCallback returned FALSE.");
    sesntfy.Done();
    DisconnectDvCoreIf();
    SwCompCfg.reset();
}

void TDvAudioService::SesNtfyCallback(void*, TWtsSessionChangeEv Ev, int32_t Session, uintptr_t) {
    const int ev = static_cast<int>(Ev);
    if (ev >= 0 && ev <= WTS_EV_NUMOF) svcLog(L"SesNtfyCallback: %ls Session %d", WtsEventName(ev), Session);
    if (ev >= 13 || ev < 0) {
        svcLog(L"SesNtfyCallback: ERROR. Unknown Event %d", ev);
        return;
    }
    if (Ev != WTS_EV_SESSION_LOGON && Ev != WTS_EV_SESSION_UNLOCK) return;
    const int count = SupportedCardCount();
    if (count > 0) {
        svcLog(L"SesNtfyCallback: Found %d supported cards. Starting app ...", count);
        StartUserProcess(svcManagerApp(), static_cast<DWORD>(Session));
    } else {
        svcLog(L"SesNtfyCallback: NO supported cards found. Do NOT starting app ...");
    }
}
