// The driver-wide state of the firmware upload (what a card that has not
// sent a header reports) and the upload states.
#pragma once

#include <wdm.h>

enum : ULONG {
    FW_STATE_NOT_LOADED = 0,
    FW_STATE_IDLE = 1,
    FW_STATE_HEADER = 2,
    FW_STATE_RECEIVING = 3,
    FW_STATE_ERASING = 4,
    FW_STATE_PROGRAMMING = 5,
    FW_STATE_VERIFYING = 6,
    FW_STATE_FINISHED = 7,
};

struct FW_UPDATE_STATE {
    ULONG State;
    ULONG Error;
    ULONG Progress;
};

extern FW_UPDATE_STATE g_FwUpdateState;

// Driver entry: idle, no error, progress 100.
void InitFwUpdateState();
// Unload: an idle or finished job becomes "not loaded"; any other is
// finished with error 1.
void ResetFwUpdateState();
