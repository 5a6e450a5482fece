/*
 * Runs work on a thread whose object deletes itself. After Start, the owner may use the object
 * until it calls Discard; the thread finishes ThreadCode, waits for that signal and then frees the
 * object.
 */
#include "shared/DvThread.h"

#include <exception>

#include "base/text.h"
#include "shared/Exception.h"
#include "win32/synch.h"
#include "win32/thread.h"

TDvThread::TDvThread(std::wstring instance) : fInstance(std::move(instance)) {
    // Manual reset, so the signal that ends the wait in TTimeOut is still set for the wait in Run.
    EvT = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

TDvThread::~TDvThread() {
    if (EvT) CloseHandle(EvT);
    if (hThread) CloseHandle(hThread);
}

void TDvThread::Start() {
    hThread = CreateThread(nullptr, 0, &TDvThread::Run, this, 0, nullptr);
    if (!hThread) {
        // No thread exists to free the object, so it is deleted here; the caller must not touch it
        // after the exception.
        delete this;
        throw Exception(L"TDvThread: ERROR. Could not create the thread.");
    }
}

void TDvThread::Discard() {
    bDiscarded.store(true, std::memory_order_release);
    SetEvent(EvT);
}

std::wstring TDvThread::FatalException() const {
    return fCodeDone.load(std::memory_order_acquire) ? fFatal : std::wstring();
}

DWORD TDvThread::Run(LPVOID p) {
    auto* self = static_cast<TDvThread*>(p);
    try {
        self->ThreadCode();
    } catch (const Exception& e) {
        self->fFatal = e.Message();
    } catch (const std::exception& e) {
        self->fFatal = base::to_wide(std::string_view(e.what()));
    } catch (...) {
        self->fFatal = L"unknown exception";
    }
    // Set after fFatal is written, so a reader that sees the flag can read the text.
    self->fCodeDone.store(true, std::memory_order_release);
    WaitForSingleObject(self->EvT, INFINITE);
    delete self;
    return 0;
}

void TTimeOut::ThreadCode() {
    switch (WaitForSingleObject(EvT, fTimeMs)) {
        case WAIT_OBJECT_0: fState.store(tsDiscarded, std::memory_order_release); break;
        case WAIT_TIMEOUT: fState.store(tsTimeOut, std::memory_order_release); break;
        default: fState.store(tsError, std::memory_order_release); break;
    }
}
