#include "win32/synch.h"

#include <algorithm>

namespace win32 {

bool Event::on_satisfied(ThreadState&) {
    if (!manual_) signalled_ = false;
    return false;
}

void Event::set() {
    std::lock_guard g(wait_lock());
    signalled_ = true;
    signal_waiters();
}

void Event::device_io_started() {
    std::lock_guard g(wait_lock());
    ++device_io_;
}

void Event::device_io_ended() {
    std::lock_guard g(wait_lock());
    if (device_io_ > 0) --device_io_;
}

void Event::reset() {
    std::lock_guard g(wait_lock());
    signalled_ = false;
}

void Event::pulse() {
    std::lock_guard g(wait_lock());
    signalled_ = true;
    signal_waiters();
    signalled_ = false;
}

bool Mutex::is_signalled(const ThreadState& waiter) const { return owner_ == 0 || owner_ == waiter.id(); }

bool Mutex::on_satisfied(ThreadState& waiter) {
    if (owner_ == 0) {
        owner_ = waiter.id();
        waiter.owned.push_back(std::static_pointer_cast<Mutex>(shared_from_this()));
    }
    ++count_;
    const bool abandoned = abandoned_;
    abandoned_ = false;
    return abandoned;
}

bool Mutex::release() {
    std::shared_ptr<ThreadState> me = current_thread_state();
    std::lock_guard g(wait_lock());
    if (owner_ != me->id() || count_ == 0) {
        SetLastError(ERROR_NOT_OWNER);
        return false;
    }
    if (--count_ == 0) {
        owner_ = 0;
        auto& owned = me->owned;
        owned.erase(std::remove_if(owned.begin(), owned.end(),
                                   [this](const std::weak_ptr<Mutex>& w) {
                                       auto p = w.lock();
                                       return !p || p.get() == this;
                                   }),
                    owned.end());
        signal_waiters();
    }
    return true;
}

void Mutex::abandon_locked() {
    owner_ = 0;
    count_ = 0;
    abandoned_ = true;
    signal_waiters();
}

}  // namespace win32

namespace {

template <class T>
std::shared_ptr<T> lookup_for(HANDLE h, ACCESS_MASK needed) {
    ACCESS_MASK granted = 0;
    auto obj = win32::lookup_handle_as<T>(h, &granted);
    if (!obj) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!(granted & GENERIC_ALL) && (granted & needed) != needed) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return obj;
}

}  // namespace

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
    if (lpName) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return win32::insert_handle(std::make_shared<win32::Event>(bManualReset != FALSE, bInitialState != FALSE),
                                EVENT_ALL_ACCESS);
}

BOOL SetEvent(HANDLE hEvent) {
    auto e = lookup_for<win32::Event>(hEvent, EVENT_MODIFY_STATE);
    if (!e) return FALSE;
    e->set();
    return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
    auto e = lookup_for<win32::Event>(hEvent, EVENT_MODIFY_STATE);
    if (!e) return FALSE;
    e->reset();
    return TRUE;
}

BOOL PulseEvent(HANDLE hEvent) {
    auto e = lookup_for<win32::Event>(hEvent, EVENT_MODIFY_STATE);
    if (!e) return FALSE;
    e->pulse();
    return TRUE;
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
    if (lpName) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto m = std::make_shared<win32::Mutex>();
    if (bInitialOwner) {
        auto me = win32::current_thread_state();
        std::lock_guard g(win32::wait_lock());
        m->on_satisfied(*me);
    }
    SetLastError(ERROR_SUCCESS);
    return win32::insert_handle(std::move(m), MUTEX_ALL_ACCESS);
}

BOOL ReleaseMutex(HANDLE hMutex) {
    auto m = lookup_for<win32::Mutex>(hMutex, MUTEX_MODIFY_STATE);
    if (!m) return FALSE;
    return m->release() ? TRUE : FALSE;
}
