// The control panel's object of one known card: the library's card object,
// its engine instance, the control frames bound to each engine control,
// the settings block as last read, and the card's own observable values.
// Used on the GUI thread only.
//
//   TCardInst card(cardIfc);
//   card.hDsm2 = instance;                      // from the engine's event 1 or 4
//   card.RegisterControlClientRef(frame);       // the frame's hControl gets a client reference
//   ... engine event 3 -> card.DsmValueChanged(record) -> frame->DsmValueChanged(value)
//   card.SetValue(frame->hControl(), v);
//
// The client reference the engine keeps for a control is an id of this
// object's own table, never a pointer: ids are unique while the process
// lives, so a record that outlived its registration (or its card object)
// resolves to nothing.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/dsm2_types.h"
#include "coreif/dcif.h"
#include "shared/KeyValueList.h"
#include "tavrinzx8/card_config.h"

// What the card object needs of a control frame: the engine control it is
// bound to, and the notification of that control's new value.
class IDsmControlFrame {
public:
    virtual DSM2_HANDLE hControl() const = 0;
    virtual void DsmValueChanged(const TVALUE& V) = 0;

protected:
    ~IDsmControlFrame() = default;
};

// The level buffer reference handed to the strips of the tool windows.
struct TMxDioLevelInfo {
    const void* Buffer = nullptr;
};

class TCardInst {
public:
    explicit TCardInst(TCardIfc* par_CardIfc);
    // Frees the key-value list and clears the engine's client reference of
    // every registered control.
    ~TCardInst();
    TCardInst(const TCardInst&) = delete;
    TCardInst& operator=(const TCardInst&) = delete;

    TCardIfc* CardIfc() const { return fCardIfc; }

    // Files the frame under its control. The first frame of a control gives
    // the engine the control's client reference (EDSM2 when it refuses).
    void RegisterControlClientRef(IDsmControlFrame* frCtrl);
    // Removes the frame from its control's list (the list stays).
    void UnRegisterControlClientRef(IDsmControlFrame* frCtrl);
    // Every frame of the control the record's client reference names, in
    // list order, gets the value; a reference of no registered control does
    // nothing.
    void DsmValueChanged(const DSM2_EVINF_VALUE_CHANGE& Ev);
    // false for control 0 and when the engine refuses (no message).
    bool GetValue(DSM2_HANDLE CtrlId, TVALUE& V);
    // As GetValue; also false while a SetValue runs (a frame answering the
    // value-changed notifications of that call is refused).
    bool SetValue(DSM2_HANDLE CtrlId, const TVALUE& V);

    DSM2_HANDLE hDsm2 = 0;
    TMxDioLevelInfo Levels;
    TCardConfig Cfg{};
    TKeyValueList lstKeyValue{256};
    bool bPublished = false;

private:
    struct TCtrlClients {
        uint32_t Ref;
        std::vector<IDsmControlFrame*> Frames;  // not owned
    };

    TCardIfc* fCardIfc;
    bool bInSetValue = false;
    std::unordered_map<DSM2_HANDLE, TCtrlClients> lstCtrlIds;
    std::unordered_map<uint32_t, DSM2_HANDLE> fRefs;  // client reference -> control
};

// The default setup file: the Windows system folder, "\", "tavrinzx8" and
// "_default.vxi".
std::wstring DefaultSetupFileName();
