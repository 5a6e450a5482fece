// TDvThread: a worker thread that runs its ThreadCode once and then waits
// until its owner discards it, so that its results stay readable; then it
// frees itself. TTimeOut: a TDvThread that waits a time and reports whether
// it was discarded first or timed out.
//
//   auto* t = TDvThread::Create<TTimeOut>(L"StartUp", 30000);
//   ... if (t->State() == TTimeOut::tsTimeOut) ...
//   t->Discard();   // the thread ends and frees itself; t is gone
//
// Create starts the thread once the object is fully made. A descendant keeps
// its constructor protected and declares "friend class TDvThread;", so that
// Create is the only way to make one. The owner must not touch the object
// after Discard. An exception that escapes ThreadCode
// is kept as FatalException; the thread still waits for Discard.
#pragma once

#include <atomic>
#include <string>
#include <utility>

#include "base/types.h"

class TDvThread {
public:
    template <class T, class... Args>
    static T* Create(Args&&... args) {
        T* t = new T(std::forward<Args>(args)...);
        t->Start();
        return t;
    }

    // Signals EvT and sets bDiscarded, which lets the thread end. Any thread.
    void Discard();

    const std::wstring& Instance() const { return fInstance; }
    bool Discarded() const { return bDiscarded.load(std::memory_order_acquire); }
    // The escaped exception's message; empty when none. Readable once
    // ThreadCode has returned.
    std::wstring FatalException() const;
    // The thread's handle (waitable; signalled once it ended).
    HANDLE Handle() const { return hThread; }

protected:
    explicit TDvThread(std::wstring instance);
    virtual ~TDvThread();
    TDvThread(const TDvThread&) = delete;
    TDvThread& operator=(const TDvThread&) = delete;

    // The thread's one job.
    virtual void ThreadCode() = 0;

    HANDLE EvT = nullptr;  // manual-reset, not signalled at creation
    const std::wstring fInstance;
    std::atomic<bool> bDiscarded{false};

private:
    void Start();
    static DWORD Run(LPVOID self);
    HANDLE hThread = nullptr;
    std::wstring fFatal;               // written by the thread before it waits
    std::atomic<bool> fCodeDone{false};
};

class TTimeOut : public TDvThread {
public:
    enum TTimeOutState { tsWaiting = 0, tsError = 1, tsDiscarded = 2, tsTimeOut = 3 };
    TTimeOutState State() const { return fState.load(std::memory_order_acquire); }
    DWORD TimeMs() const { return fTimeMs; }

protected:
    friend class TDvThread;
    TTimeOut(std::wstring instance, DWORD timeMs) : TDvThread(std::move(instance)), fTimeMs(timeMs) {}
    void ThreadCode() override;

private:
    const DWORD fTimeMs;
    std::atomic<TTimeOutState> fState{tsWaiting};
};
