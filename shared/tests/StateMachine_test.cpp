// The state machine's range checks, steps and enter/leave checks.
#include <gtest/gtest.h>

#include <functional>

#include "shared/StateMachine.h"

namespace {

enum class TInitState : uint8_t { isNA, isInitialized, isRegistered };
DVRTTI_ENUM(TInitState, isNA, isInitialized, isRegistered)
static_assert(int(TInitState::isNA) == 0 && int(TInitState::isInitialized) == 1 && int(TInitState::isRegistered) == 2);

// Starts at 5 so that a machine which took zero as its lowest state would fail the start and lower
// limit checks.
enum class TFrom5 { s5 = 5, s6, s7 };
DVRTTI_ENUM(TFrom5, s5, s6, s7)

using S = TInitState;

// Passes only when fn throws EStateMachine with exactly this text. Another exception type is not
// caught here and fails the test through the framework.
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
    // Stepping down from the lowest state stays there without an error, as does stepping up from
    // the highest one below.
    EXPECT_EQ(sm.ChangeToPrev(), S::isNA);
    EXPECT_EQ(sm.ChangeToNext(), S::isInitialized);
    EXPECT_EQ(sm.ChangeToNext(), S::isRegistered);
    EXPECT_EQ(sm.ChangeToNext(), S::isRegistered);
    EXPECT_EQ(sm.ChangeToPrev(), S::isInitialized);
    // 3 is one past isRegistered. The range check comes before the assignment, so the state read
    // afterwards is still isInitialized.
    expect_error([&] { sm.SetState(static_cast<S>(3)); }, L"TStateMachine: ERROR. State value exceed higher limits.");
    EXPECT_EQ(sm.GetState(), S::isInitialized);

    TContStateMachine<TFrom5> m5;
    EXPECT_EQ(m5.GetState(), TFrom5::s5);
    // 4 and 8 lie just outside 5 to 7, which shows that the enter and leave checks test the range
    // of their argument too.
    expect_error([&] { m5.CheckEnter(static_cast<TFrom5>(4)); }, L"TStateMachine: ERROR. State value exceed lower limits.");
    expect_error([&] { m5.CheckLeave(static_cast<TFrom5>(8)); }, L"TStateMachine: ERROR. State value exceed higher limits.");
}

// The table holds all nine pairs of three states. Entering is smrOk one step up, smrToLow further
// up, and smrAlreadyDone at or below the current state, except that isNA may be entered from isNA.
// Leaving is smrOk for the current state, smrAlreadyDone for a higher one and smrFailed for a
// lower one.
TEST(StateMachine, EnterAndLeaveChecks) {
    struct Case {
        S state, arg;
        TSmResult enter, leave;
    } cases[] = {
        // The edge cases of the initialisation order: registering needs
        // the initialisation first; both are done once the card registered.
        {S::isNA, S::isRegistered, smrToLow, smrAlreadyDone},
        {S::isRegistered, S::isInitialized, smrAlreadyDone, smrFailed},
        {S::isInitialized, S::isRegistered, smrOk, smrAlreadyDone},
        {S::isNA, S::isNA, smrOk, smrOk},
        {S::isNA, S::isInitialized, smrOk, smrAlreadyDone},
        {S::isInitialized, S::isInitialized, smrAlreadyDone, smrOk},
        {S::isInitialized, S::isNA, smrAlreadyDone, smrFailed},
        {S::isRegistered, S::isRegistered, smrAlreadyDone, smrOk},
        {S::isRegistered, S::isNA, smrAlreadyDone, smrFailed},
    };
    for (const Case& c : cases) {
        TContStateMachine<S> sm;
        // SetState checks only the range, not the step, so it can jump from isNA straight to
        // isRegistered.
        sm.SetState(c.state);
        EXPECT_EQ(sm.CheckEnter(c.arg), c.enter) << int(c.state) << "->" << int(c.arg);
        // Asked on the same machine after CheckEnter, so neither check may move the state: had
        // entering isInitialized from isNA changed it, leaving would give smrOk instead of
        // smrAlreadyDone.
        EXPECT_EQ(sm.CheckLeave(c.arg), c.leave) << int(c.state) << "->" << int(c.arg);
    }
}

}  // namespace
