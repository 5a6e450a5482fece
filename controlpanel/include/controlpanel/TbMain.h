// The control panel's main form: hidden, it binds the core-interface
// library and the DSP engine, runs their callbacks on the GUI thread, keeps
// the known and the published cards, asks about failed cards and firmware
// updates, and ends the program with its last card.
//
//   TTrayProgram p;          // what RunApplication does, step by step
//   if (p.Start()) p.Run();  // start-up; the loop until bTerminate is set
//   p.End();                 // the form destroyed, the libraries released
//
// Threads: everything runs on the GUI thread except OnDcifEvent and
// OnDsm2Event, which touch nothing but CallInGuiThread. A removal (the core
// interface's event 2) waits in the library's thread until the GUI thread
// has run its handler, so that no card object is read after the library
// freed it; only while the form releases the libraries does it not wait.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QWidget>

#include "api/dsm2.h"
#include "controlpanel/CardInst.h"
#include "coreif/dcif.h"
#include "shared/DvRtti.h"
#include "shared/StateMachine.h"
#include "win32/message.h"

enum class TInitState { isNA, isInitialized, isRegistered };
DVRTTI_ENUM(TInitState, isNA, isInitialized, isRegistered)

class TfrmTbMain;
class TToolWindow;

// The program's private messages.
inline constexpr UINT WM_TRAY_LEVEL_TICK = WM_USER;
inline constexpr UINT WM_TRAY_ICON = WM_USER + 0x66;
inline constexpr UINT WM_TRAY_OPEN_ROUTING = WM_USER + 0x6D;
inline constexpr UINT WM_TRAY_OPEN_MIXER = WM_USER + 0x6E;
inline constexpr UINT WM_TRAY_WINDOWS_MENU = WM_USER + 0x6F;
inline constexpr UINT WM_TRAY_SNAPSHOT_SHOWN = WM_USER + 0x70;
inline constexpr UINT WM_TRAY_RESTORE_TOPMOST = WM_USER + 0x73;
inline constexpr UINT WM_TRAY_MICROPHONE = WM_USER + 0x74;
inline constexpr UINT WM_TRAY_OPEN_STATUS = WM_USER + 0x75;
inline constexpr UINT WM_TRAY_OPEN_MAINTENANCE = WM_USER + 0x76;
inline constexpr UINT WM_TRAY_SYNC_CALL = WM_USER + 0x77;
inline constexpr UINT WM_TRAY_LOAD_SETUP = WM_USER + 0x79;
static_assert(WM_TRAY_SYNC_CALL == 0x477 && WM_TRAY_ICON == 0x466 && WM_TRAY_LOAD_SETUP == 0x479);

inline constexpr wchar_t kTbMainClass[] = L"TfrmMain";
inline constexpr wchar_t kTbMainCaption[] = L"Dravik Vantor I";
inline constexpr wchar_t kAppTitle[] = L"Dravik Vantor I Manager";
inline constexpr wchar_t kTrayTip[] = L"Einstellungen f\u00fcr Dravik Vantor I";
inline constexpr DWORD kSwCompStateAccess = 0x20019;

// The program-wide terminate flag: set while starting, cleared when the
// bindings stand, set again by the exit. GUI thread only.
extern bool bTerminate;

using TSyncFn = void (TfrmTbMain::*)(DCIF_HCARD Card, uintptr_t Data);

// One callback handed to the GUI thread. A value-change record travels in
// the block's own copy (Data points at it).
struct TSyncCall {
    TSyncFn Fn = nullptr;
    TfrmTbMain* Form = nullptr;
    DCIF_HCARD Card = nullptr;
    uintptr_t Data = 0;
    DSM2_EVINF_VALUE_CHANGE Value{};
    // Set for a removal whose library thread waits until the block ran (or
    // was dropped): an event, so that the wait follows the machine clock.
    struct TDone {
        TDone();
        ~TDone();
        HANDLE Event;
    };
    std::shared_ptr<TDone> Waiter;

    // Wakes a waiting library thread.
    void Finish();
};

class TfrmTbMain : public QWidget {
public:
    TfrmTbMain();
    // FormDestroy.
    ~TfrmTbMain() override;
    TfrmTbMain(const TfrmTbMain&) = delete;
    TfrmTbMain& operator=(const TfrmTbMain&) = delete;

    HWND Handle() const { return hWnd; }
    // The user value the engine's callback carries for this form.
    uint32_t EngineUserValue() const { return FormId; }

    // Binding.
    bool Init_DCIF();
    bool Register_DCIF();
    bool Init_DSM2();
    bool Register_DSM2();
    void Release_DCIF_DSM2();

    // Start-up questions and the exit.
    void CheckStates();
    void UpdateCardStates_CheckShutDown();
    bool UpdateProductInfo(TCardInst* CardIfc);
    void ExitClick();

    // Library callbacks (any thread).
    static void OnDcifEvent(void* User, DCIF_HCARD Card, DWORD Event, const DCIF_CARD_INFO* Info);
    static int32_t DSM2_CALLBACK_CONV OnDsm2Event(uint32_t User, void* Card, TDSM2_EVENT Event, DSM2_EVINF Payload);
    static void CallInGuiThread(TfrmTbMain* Form, DCIF_HCARD Card, uintptr_t Data, TSyncFn Fn,
                                const DSM2_EVINF_VALUE_CHANGE* Value = nullptr, bool WaitDone = false);

    // GUI-thread handlers.
    void OnDcifAddHw(DCIF_HCARD Card, uintptr_t Data);
    void OnDcifHwAvailable(DCIF_HCARD Card, uintptr_t Data);
    void OnDcifRemoveHw(DCIF_HCARD Card, uintptr_t Data);
    void OnDcifHwUnavailable(DCIF_HCARD Card, uintptr_t Data);
    void OnDcifCardChange(DCIF_HCARD Card, uintptr_t Data);
    void OnDsm2AddHw(DCIF_HCARD Card, uintptr_t Data);
    void OnDsm2HwAvailable(DCIF_HCARD Card, uintptr_t Data);
    void OnDsm2RemoveHW(DCIF_HCARD Card, uintptr_t Data);
    void OnDsm2HwUnavailable(DCIF_HCARD Card, uintptr_t Data);
    void OnDsm2ValueChange(DCIF_HCARD Card, uintptr_t Data);

    // Cards.
    virtual bool IsSupportedProduct(DCIF_HCARD Card);
    virtual bool SupportsWindow(TCardInst*, int) { return true; }
    virtual bool ShowsCardInWindow(TCardInst*, int) { return true; }
    virtual bool HasDspWindows(TCardInst* Card);
    virtual void RebuildCardMenu();
    TCardInst* FindCardInst(DCIF_HCARD Card, const std::vector<TCardInst*>* List) const;
    void PublishCard(TCardInst* CardInst);
    void UnpublishCard(TCardInst* CardInst, bool Closing);
    void FreeCardInstIfUnused(TCardInst* CardInst);
    bool ReadCardConfig(TCardInst* CardInst);
    TCardInst* NextActiveCard(const std::vector<TCardInst*>& List, TCardInst* CardInst) const;

    // Tool windows (their kinds and contents are the windows' own).
    TToolWindow* OpenWindow(int WndClass, TCardInst* CardInst, bool ShowIt);
    std::vector<TToolWindow*> ToolWindows() const;
    void CloseAndFreeWindow(TToolWindow* Window);

    // The message 0x477's pass and the form's window procedure.
    void RunSyncCall(TSyncCall* Call);
    // A handler's exception is shown with ShowErrorBox and goes no further.
    void RunHandler(TSyncFn Fn, DCIF_HCARD Card, uintptr_t Data);
    LRESULT WndProc(UINT Msg, WPARAM wParam, LPARAM lParam);

    uint32_t VclThreadId = 0;
    std::deque<TSyncCall*> lstSyncFns;
    std::unique_ptr<std::vector<TCardInst*>> lstCards, lstActiveCards;
    TContStateMachine<TInitState> DCIF_State, DSM2_State;
    std::array<uint32_t, 7> SupportedProducts{};
    bool bInExit = false, InCheckStates = false;
    bool bInWndClsInstLimit = false;
    bool bDiag = false;
    bool bReOpenWindows = false;
    int MaxWndClsInstances = 3;
    std::wstring VxiPath;

protected:
    void SetUpMenus();
    void SaveFormState();

private:
    void ReadGeneralSettings();
    void SaveGeneralSettings();
    void PassCardLists();
    void ConnectCardInstWithGUI(TCardInst* CardInst);
    void FreeCardInst(TCardInst* CardInst);
    static void SortByName(std::vector<TCardInst*>& List);
    // The form of the engine's 32-bit user value.
    static TfrmTbMain* FormOfId(uint32_t Id);

    HWND hWnd = nullptr;
    uint32_t FormId = 0;
    std::vector<std::unique_ptr<TToolWindow>> lstToolWindows;
    std::vector<std::wstring> lstClosedWnds;
    // Engine instances announced before their card was listed.
    std::vector<std::pair<DCIF_HCARD, DSM2_HANDLE>> lstEarlyInstances;
    // Cards whose configuration could not be read: reported a while later
    // unless their removal comes first.
    std::vector<DCIF_HCARD> lstUnreadCards;
    void ReportUnreadCard(DCIF_HCARD Card);
    // Set while the libraries are released: removals then do not wait.
    std::shared_ptr<std::atomic<bool>> fReleasing;
};

// The form the program creates; it adds nothing to the start-up.
class TfrmMain : public TfrmTbMain {
public:
    void RebuildCardMenu() override;
};

// The message box of every failure: the application's title plus " Error"
// as caption, the error icon.
void ShowErrorBox(const std::wstring& Text);
// true for the answers that go on: the software component's "State" read
// and reported; false after the reboot question.
bool ServiceStateCheck();

class TTrayProgram {
public:
    TTrayProgram();
    ~TTrayProgram();
    // Steps 1 to 5 of the start up to the tray icon: false when the
    // program ends before its loop.
    bool Start();
    // The loop until bTerminate is set; then the icon is removed.
    void Run();
    // The form destroyed.
    void End();
    TfrmMain* Form() const { return frmMain.get(); }
    bool IconAdded() const { return bIconAdded; }

private:
    std::unique_ptr<TfrmMain> frmMain;
    bool bIconAdded = false;
};

// The program's start to its end (the entry's work after the title).
int RunApplication();
