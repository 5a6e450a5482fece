// A mutex that lends its waiter's priority to its holder.
//
// A real-time thread (the card's clock, an interrupt, a DPC) that waits on
// a lock a normal thread holds would otherwise wait for as long as the
// normal thread is kept off its processor by other normal work: under load
// that is whole scheduler periods, far longer than a buffer. While a
// higher-priority thread waits, the holder runs at the waiter's priority.
// The uncontended lock and unlock stay in user space.
#pragma once

#include <pthread.h>

namespace machine {

class PiMutex {
public:
    PiMutex() {
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT);
        pthread_mutex_init(&m_, &a);
        pthread_mutexattr_destroy(&a);
    }
    ~PiMutex() { pthread_mutex_destroy(&m_); }
    PiMutex(const PiMutex&) = delete;
    PiMutex& operator=(const PiMutex&) = delete;

    void lock() { pthread_mutex_lock(&m_); }
    bool try_lock() { return pthread_mutex_trylock(&m_) == 0; }
    void unlock() { pthread_mutex_unlock(&m_); }

private:
    pthread_mutex_t m_;
};

}  // namespace machine
