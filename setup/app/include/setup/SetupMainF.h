// TSetupMainF: the setup's main window and its installation flow.
//
// Shown, it loads the INF files beside the program and examines what of
// the product line is installed (stNA -> stEnumerated); Proceed removes the
// product's devices and packages and installs the new ones (stProcessing ->
// stRemoved -> stInstalled). Every step is shown on the status line with
// the progress bar and written to the nested log; a failure ends in stError
// with its message. Everything runs on the GUI thread: messages are served
// only while a status is shown and during pauses.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "setup/DrvInfo.h"
#include "setup/PnpUtilIfc.h"
#include "setup/log.h"
#include "ui/dialogs.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class TfrmDetailView;

// The folder of the program file, with its trailing separator.
std::wstring ProgramFolder();

class TSetupMainF : public QWidget {
public:
    enum TState { stNA, stEnumerated, stProcessing, stRemoved, stInstalled, stError };
    enum TProgressState { pbsNormal, pbsError };

    // Folder: where the INF files lie (the program's folder by default).
    explicit TSetupMainF(std::wstring Folder = ProgramFolder(), QWidget* Parent = nullptr);
    ~TSetupMainF() override;

    bool bTimerElapsed = false;
    bool bRemoveOnly = false;
    bool bBaseDrvOnly = false;
    TState fPrevState = stNA;
    TState fState = stNA;
    std::wstring sErr;
    std::unique_ptr<TStringListLog> Log;
    bool bRebootReq = false;
    bool bProcessing = false;
    int StatusSubLevel = -1;
    std::unique_ptr<TInf> BaseInf, ExtInf, CompInf;
    // Null while not examined (and after they are freed).
    std::unique_ptr<TInstanceList> DevicesInstalled;
    std::unique_ptr<TDriverList> DeviceDriversInstalled;
    std::unique_ptr<TInstanceList> ComponentsInstalled;
    std::unique_ptr<TDriverList> ComponentDriversInstalled;

    QLabel* lbIntro;
    QLabel* lbProducts;
    QLabel* lbOutro;
    QLabel* lbState;
    QProgressBar* ProgressBar;
    QPushButton* btnDetails;
    QPushButton* btnSaveLog;
    QPushButton* btnCancel;
    QPushButton* btnOk;
    QTimer* Timer;
    ui::TSaveDialog dlgSaveLog;

    TProgressState ProgressState() const { return fProgressState; }
    // The length of a status pause (750 ms; tests shorten it).
    int PauseLength = 750;

    void btnOkClick();
    void btnSaveLogClick();
    void ShowDetails();
    // The detail view's events: Refresh and the two options.
    void DetailViewEvent(QObject* Sender);

    void StartUp();
    void Process();
    void ReExamine();
    // Runs Action; an exception of the setup's exception base ends in stError.
    void RunGuarded(const std::function<void()>& Action);
    void SetState(TState S);
    void UpdateControls();

protected:
    // The run's log (tests give one with a fixed clock).
    virtual std::unique_ptr<TStringListLog> CreateLog();
    void showEvent(QShowEvent* Event) override;
    void closeEvent(QCloseEvent* Event) override;

private:
    void GetDriverInfo();
    void Examine();
    // Raises, before anything is removed, for an argument pnputil cannot be
    // given (the removal's devices, the INF files to install).
    void CheckCommands();
    void Remove();
    void Install();
    void FreeLists();
    // Ends a busy spell; a close asked for meanwhile happens now.
    void LeaveBusy();
    void FreeAll();

    void BeginStatus(const std::wstring& Text, int Pos);
    void EndStatus(const std::wstring& Text, int Pos, bool Pause, int Idx);
    void AddStatus(const std::wstring& Text, int Pos, bool Pause);
    void ShowStatus(const std::wstring& Text, int Pos, bool Pause);
    void PauseMs(int N);
    void SetProgressState(TProgressState S);
    // A question of the flow, answered Yes: the restart.
    void AskReboot(const std::wstring& Text);

    std::wstring Folder;
    TfrmDetailView* fDetailView = nullptr;  // while shown
    TProgressState fProgressState = pbsNormal;
    int fBusy = 0;  // the start-up (pending or running) or an examination
    bool fCloseRequested = false;
    bool fErrorLogged = false;  // the current failure's message is in the log
    bool fShown = false;
    int fStep = 0, fPosition = 0;
};
