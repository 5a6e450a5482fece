// A state machine over an enumeration declared with DVRTTI_ENUM (its type
// data gives the lowest and highest state).
//
//   enum class TInitState { isNA, isInitialized, isRegistered };
//   DVRTTI_ENUM(TInitState, isNA, isInitialized, isRegistered)
//   TContStateMachine<TInitState> sm;      // starts at isNA
//   if (sm.CheckEnter(TInitState::isInitialized) == smrOk) { ...; sm.ChangeToNext(); }
//   sm.CheckEnter(TInitState::isRegistered);  // smrOk now; smrToLow before the initialisation
#pragma once

#include <cstdint>
#include <type_traits>

#include "shared/DvRtti.h"
#include "shared/Exception.h"

class EStateMachine : public Exception {
public:
    using Exception::Exception;
};

enum TSmResult { smrFailed, smrOk, smrToLow, smrToHigh, smrAlreadyDone };

// The range test of SetState and the checks; raises EStateMachine.
void StateMachineCheckRange(int64_t value, int64_t low, int64_t high);

template <class EnumT>
class TStateMachine {
    static_assert(std::is_enum_v<EnumT>, "TStateMachine: ERROR. EnumT is no enumeration");
    static_assert(sizeof(EnumT) <= sizeof(int32_t), "TStateMachine: ERROR. Sizeof(EnumT) > Sizeof(fState)");

public:
    TStateMachine() : pTD(&dvrtti::TypeOf<EnumT>()), pState(&fState) { fState = static_cast<int32_t>(Low()); }
    virtual ~TStateMachine() = default;

    void SetState(EnumT s) {
        StateMachineCheckRange(ord(s), Low(), High());
        *pState = static_cast<int32_t>(ord(s));
    }
    EnumT GetState() const { return static_cast<EnumT>(*pState); }

protected:
    int64_t Low() const { return pTD->MinValue; }
    int64_t High() const { return pTD->MaxValue; }
    static int64_t ord(EnumT s) { return static_cast<int64_t>(static_cast<std::underlying_type_t<EnumT>>(s)); }

    const dvrtti::TRttiType* pTD;
    int32_t* pState;
    int32_t fState = 0;
};

template <class EnumT>
class TContStateMachine : public TStateMachine<EnumT> {
    using Base = TStateMachine<EnumT>;

public:
    // One step up unless at the highest state; returns the state.
    EnumT ChangeToNext() {
        if (*this->pState < this->High()) ++*this->pState;
        return this->GetState();
    }
    // One step down unless at the lowest state; returns the state.
    EnumT ChangeToPrev() {
        if (*this->pState > this->Low()) --*this->pState;
        return this->GetState();
    }
    // May the machine enter S now?
    TSmResult CheckEnter(EnumT S) const {
        const int64_t s = Base::ord(S);
        StateMachineCheckRange(s, this->Low(), this->High());
        const int64_t cur = *this->pState;
        if ((s == this->Low() && cur == s) || s == cur + 1) return smrOk;
        if (cur < s - 1) return smrToLow;
        if (cur >= s) return smrAlreadyDone;
        return smrFailed;
    }
    // May the machine leave S now?
    TSmResult CheckLeave(EnumT S) const {
        const int64_t s = Base::ord(S);
        StateMachineCheckRange(s, this->Low(), this->High());
        const int64_t cur = *this->pState;
        if (cur == s) return smrOk;
        if (cur < s) return smrAlreadyDone;
        return smrFailed;
    }
};
