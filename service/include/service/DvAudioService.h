// TDvAudioService: the service module of tavrinzx8s, registered as
// "tavrinzx8svc" ("Dravik Audio Service").
//
// Start-up (Init): find the software-component key (retrying every 500 ms
// for up to 30 s), write "State" 0, check the handle quotas, connect to the
// core interface, start the session thread and register the module's
// session handler, then write the outcome's bits:
//   0x00008000 done, 0x00008001 quotas raised (restart needed),
//   0x80010000 core interface, 0x80020000 session thread,
//   0x80040000 session registration, 0x80080000 an exception.
// The stop and shutdown handlers run Done, which undoes every step.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "service/sesntfy.h"
#include "shared/DvSwComp.h"
#include <windows.h>

inline constexpr DWORD SVC_STATE_RESOURCES_RAISED = 0x00000001;
inline constexpr DWORD SVC_STATE_INIT_DONE = 0x00008000;
inline constexpr DWORD SVC_STATE_ERROR = 0x80000000u;
inline constexpr DWORD SVC_STATE_ERR_COREIF = 0x00010000;
inline constexpr DWORD SVC_STATE_ERR_SESNTFY_INIT = 0x00020000;
inline constexpr DWORD SVC_STATE_ERR_SESNTFY_REGISTER = 0x00040000;
inline constexpr DWORD SVC_STATE_ERR_EXCEPTION = 0x00080000;

inline constexpr wchar_t SVC_NAME[] = L"tavrinzx8svc";
inline constexpr wchar_t SVC_DISPLAY_NAME[] = L"Dravik Audio Service";

enum TSvcRunState : uint8_t { rsNone = 0, rsStarted = 1, rsRunning = 2, rsPaused = 3, rsStopped = 4, rsShutDown = 5 };

class TDvAudioService : public win32::svc::TService {
public:
    TDvAudioService();
    ~TDvAudioService() override;

    void ServiceStart(bool& Started);
    void ServiceExecute();
    void ServiceStop(bool& Stopped);
    void ServicePause(bool& Paused);
    void ServiceContinue(bool& Continued);
    void ServiceShutdown();

    bool GetConfig();
    bool Init();
    void Done();

    TSvcRunState RunState() const { return RunState_.load(); }
    TDvSwCompCfg* Config() { return SwCompCfg.get(); }
    const TSesNtfyClientInfo& SesClient() const { return SesNtfyClient; }

    // The module's session handler (registered with sesntfy).
    static void SesNtfyCallback(void* Self, TWtsSessionChangeEv Ev, int32_t Session, uintptr_t Ref);

private:
    void AddState(DWORD Bits, const std::wstring& Text);
    // "State" into the key, and into every other card's component key.
    void WriteState(DWORD Value);

    std::unique_ptr<TDvSwCompCfg> SwCompCfg;
    std::atomic<TSvcRunState> RunState_{rsNone};
    TSesNtfyClientInfo SesNtfyClient;
};

// The one service instance's control entry.
void ServiceController(DWORD CtrlCode);
