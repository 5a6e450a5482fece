#include "firmware/fw_state.h"

FW_UPDATE_STATE g_FwUpdateState;

void InitFwUpdateState() { g_FwUpdateState = FW_UPDATE_STATE{FW_STATE_IDLE, 0, 100}; }

void ResetFwUpdateState() {
    if (g_FwUpdateState.State == FW_STATE_IDLE || g_FwUpdateState.State == FW_STATE_FINISHED) {
        g_FwUpdateState.State = FW_STATE_NOT_LOADED;
    } else {
        g_FwUpdateState.State = FW_STATE_FINISHED;
        g_FwUpdateState.Error = 1;
    }
}
