// Multimedia timers of the simulated PC, on the machine clock
// (machine/clock.h): timeGetTime and timeSetEvent / timeKillEvent.
//
// A timer's callback runs on the clock's alarm thread in real time, and
// from inside advance() in virtual time, never on the caller's thread.
// A periodic timer that falls behind skips the periods it missed rather
// than firing them back to back. timeKillEvent waits for a callback of that
// timer that is running on another thread, so that after it returns the
// callback's data may be freed; called from its own callback it returns at
// once.
#pragma once

#include "base/types.h"

using MMRESULT = UINT;
using LPTIMECALLBACK = void (*)(UINT uTimerID, UINT uMsg, DWORD_PTR dwUser, DWORD_PTR dw1, DWORD_PTR dw2);

inline constexpr MMRESULT TIMERR_NOERROR = 0;
inline constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
inline constexpr UINT TIME_ONESHOT = 0x0000;
inline constexpr UINT TIME_PERIODIC = 0x0001;
inline constexpr UINT TIME_CALLBACK_FUNCTION = 0x0000;
// The delays timeSetEvent accepts, in milliseconds.
inline constexpr UINT TIME_MIN_DELAY = 1;
inline constexpr UINT TIME_MAX_DELAY = 1000000;

// Milliseconds since boot.
DWORD timeGetTime();
// Starts a timer; 0 when the delay is out of range, there is no callback or
// the kind is unknown. uResolution is accepted and ignored.
UINT timeSetEvent(UINT uDelay, UINT uResolution, LPTIMECALLBACK lpTimeProc, DWORD_PTR dwUser, UINT fuEvent);
// MMSYSERR_INVALPARAM for an id that is not a running timer.
MMRESULT timeKillEvent(UINT uTimerID);

// Timer resolution requests. The simulated PC's timers keep their
// resolution whatever is asked; the requests are counted per period so that
// a program that leaves one behind can be seen.
struct TIMECAPS {
    UINT wPeriodMin;
    UINT wPeriodMax;
};
using LPTIMECAPS = TIMECAPS*;
inline constexpr MMRESULT TIMERR_NOCANDO = 97;
inline constexpr MMRESULT TIMERR_STRUCT = 129;
inline constexpr UINT TIME_MIN_PERIOD = 1;
inline constexpr UINT TIME_MAX_PERIOD = 1000000;

// TIMERR_STRUCT when ptc is null or cbtc is not sizeof(TIMECAPS).
MMRESULT timeGetDevCaps(LPTIMECAPS ptc, UINT cbtc);
// TIMERR_NOCANDO for a period outside the caps.
MMRESULT timeBeginPeriod(UINT uPeriod);
// TIMERR_NOCANDO for a period that has no request left.
MMRESULT timeEndPeriod(UINT uPeriod);

namespace win32 {
// The requests of this process still in force (begun and not ended).
unsigned timer_period_requests();
}  // namespace win32
