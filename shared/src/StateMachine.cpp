/*
 * Checks a state value against inclusive limits and throws EStateMachine when it lies outside.
 */
#include "shared/StateMachine.h"

void StateMachineCheckRange(int64_t value, int64_t low, int64_t high) {
    if (value < low) throw EStateMachine(L"TStateMachine: ERROR. State value exceed lower limits.");
    if (value > high) throw EStateMachine(L"TStateMachine: ERROR. State value exceed higher limits.");
}
