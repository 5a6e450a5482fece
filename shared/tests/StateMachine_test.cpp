// The state machine's range checks, steps and enter/leave checks.
#include <gtest/gtest.h>

#include <functional>

#include "shared/StateMachine.h"

namespace {

enum class TInitState : uint8_t { isNA, isRegistered, isInitialized, isRunning };
DVRTTI_ENUM(TInitState, isNA, isRegistered, isInitialized, isRunning)

enum class TFrom5 { s5 = 5, s6, s7 };
DVRTTI_ENUM(TFrom5, s5, s6, s7)

using S = TInitState;

void expect_error(const std::function<void()>& fn, const wchar_t* text) {
    try {
        fn();
        ADD_FAILURE() << "no EStateMachine";
    } catch (const EStateMachine& e) {
        EXPECT_EQ(e.Message(), text);
    }
}

TEST(StateMachine, StartsLowStepsAndChecksItsRange) {
    TContStateMachine<S> sm;
    EXPECT_EQ(sm.GetState(), S::isNA);
    EXPECT_EQ(sm.ChangeToPrev(), S::isNA);
    EXPECT_EQ(sm.ChangeToNext(), S::isRegistered);
    sm.SetState(S::isRunning);
    EXPECT_EQ(sm.ChangeToNext(), S::isRunning);
    expect_error([&] { sm.SetState(static_cast<S>(4)); }, L"TStateMachine: ERROR. State value exceed higher limits.");
    EXPECT_EQ(sm.GetState(), S::isRunning);

    TContStateMachine<TFrom5> m5;
    EXPECT_EQ(m5.GetState(), TFrom5::s5);
    expect_error([&] { m5.CheckEnter(static_cast<TFrom5>(4)); }, L"TStateMachine: ERROR. State value exceed lower limits.");
    expect_error([&] { m5.CheckLeave(static_cast<TFrom5>(8)); }, L"TStateMachine: ERROR. State value exceed higher limits.");
}

TEST(StateMachine, EnterAndLeaveChecks) {
    struct Case {
        S state, arg;
        TSmResult enter, leave;
    } cases[] = {
        {S::isNA, S::isNA, smrOk, smrOk},
        {S::isNA, S::isRegistered, smrOk, smrAlreadyDone},
        {S::isNA, S::isInitialized, smrToLow, smrAlreadyDone},
        {S::isRegistered, S::isInitialized, smrOk, smrAlreadyDone},
        {S::isRegistered, S::isRegistered, smrAlreadyDone, smrOk},
        {S::isInitialized, S::isRegistered, smrAlreadyDone, smrFailed},
        {S::isRunning, S::isNA, smrAlreadyDone, smrFailed},
        {S::isRegistered, S::isNA, smrAlreadyDone, smrFailed},
    };
    for (const Case& c : cases) {
        TContStateMachine<S> sm;
        sm.SetState(c.state);
        EXPECT_EQ(sm.CheckEnter(c.arg), c.enter) << int(c.state) << "->" << int(c.arg);
        EXPECT_EQ(sm.CheckLeave(c.arg), c.leave) << int(c.state) << "->" << int(c.arg);
    }
}

}  // namespace
