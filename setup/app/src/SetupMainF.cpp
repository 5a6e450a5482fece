#include "setup/SetupMainF.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <filesystem>

#include <windows.h>
#include "setup/DetailView.h"
#include "setup/InfFiles.h"
#include "shared/Tools.h"

namespace {

constexpr const wchar_t* kIntroUpdate =
    L"This Setup Application updates the driver software for Dravik PCIe Audiointerfaces:";
constexpr const wchar_t* kIntroRemove =
    L"This Setup Application removes the driver software for Dravik PCIe Audiointerfaces:";
constexpr const wchar_t* kOutro = L"to driver version [?]. All other related drivers will be removed.";

QString Q(const std::wstring& S) { return QString::fromStdWString(S); }

std::wstring OneLine(std::wstring S) {
    for (size_t p; (p = S.find(L"\r\n")) != std::wstring::npos;) S.replace(p, 2, L" ");
    return S;
}

// A sizeable window's frame on Windows 10: the borders, and the caption
// with the borders.
constexpr int kFrameWidth = 16;
constexpr int kFrameHeight = 39;

bool IsPublishedName(const std::wstring& Inf) { return Inf.starts_with(L"oem") && Inf.ends_with(L".inf"); }

}  // namespace

std::wstring ProgramFolder() {
    std::u16string exe(MAX_PATH, u'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
        if (n == 0) return {};
        if (n < exe.size()) {
            exe.resize(n);
            break;
        }
        exe.resize(exe.size() * 2);
    }
    // The folder with its separator; "" for a bare name.
    const size_t cut = exe.find_last_of(u"\\/");
    return base::to_wide(std::u16string_view(exe).substr(0, cut == std::u16string::npos ? 0 : cut + 1));
}

TSetupMainF::TSetupMainF(std::wstring Folder, QWidget* Parent) : QWidget(Parent), Folder(std::move(Folder)) {
    setWindowTitle(QStringLiteral("Setup"));
    QFont f(QStringLiteral("Tahoma"));
    f.setPointSize(8);
    setFont(f);
    resize(674, 151);
    // The limits are of the window, its frame included: the client's are
    // smaller by the frame in both dimensions.
    setMinimumSize(453 - kFrameWidth, 190 - kFrameHeight);
    setMaximumSize(800 - kFrameWidth, 360 - kFrameHeight);

    lbIntro = new QLabel(Q(kIntroUpdate));
    lbProducts = new QLabel;
    lbOutro = new QLabel(Q(kOutro));
    lbState = new QLabel(QStringLiteral("Ready. Start Update with \"Proceed\"."));
    ProgressBar = new QProgressBar;
    ProgressBar->setRange(0, 100);
    ProgressBar->setTextVisible(false);
    btnDetails = new QPushButton(QStringLiteral("&Details"));
    btnDetails->setEnabled(false);
    btnSaveLog = new QPushButton(QStringLiteral("&Save Log ..."));
    btnCancel = new QPushButton(QStringLiteral("&Cancel"));
    btnOk = new QPushButton(QStringLiteral("&Proceed"));
    btnOk->setEnabled(false);
    Timer = new QTimer(this);
    Timer->setSingleShot(true);
    dlgSaveLog.DefaultExt = L"log";
    dlgSaveLog.Filter = L"Log Files|*.log|All Files|*.*";

    auto* l = new QVBoxLayout(this);
    l->addWidget(lbIntro);
    l->addWidget(lbProducts);
    l->addWidget(lbOutro);
    l->addStretch();
    l->addWidget(lbState);
    l->addWidget(ProgressBar);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnDetails);
    buttons->addWidget(btnSaveLog);
    buttons->addStretch();
    buttons->addWidget(btnCancel);
    buttons->addWidget(btnOk);
    l->addLayout(buttons);

    connect(Timer, &QTimer::timeout, this, [this] { bTimerElapsed = true; });
    connect(btnOk, &QPushButton::clicked, this, [this] { btnOkClick(); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { close(); });
    connect(btnSaveLog, &QPushButton::clicked, this, [this] { btnSaveLogClick(); });
    connect(btnDetails, &QPushButton::clicked, this, [this] { ShowDetails(); });
}

TSetupMainF::~TSetupMainF() = default;

std::unique_ptr<TStringListLog> TSetupMainF::CreateLog() { return std::make_unique<TStringListLog>(); }

// ---------------------------------------------------------------- form events

void TSetupMainF::showEvent(QShowEvent* Event) {
    QWidget::showEvent(Event);
    if (fShown) return;
    fShown = true;
    Log = CreateLog();
    // The work starts once the window is up; a close meanwhile waits for it.
    ++fBusy;
    QMetaObject::invokeMethod(
        this,
        [this] {
            RunGuarded([this] { StartUp(); });
            LeaveBusy();
        },
        Qt::QueuedConnection);
}

void TSetupMainF::closeEvent(QCloseEvent* Event) {
    if (bProcessing) {
        Event->ignore();
        return;
    }
    if (fBusy > 0) {
        // The start-up or an examination still uses what closing frees: the
        // window closes when it is done.
        fCloseRequested = true;
        Event->ignore();
        return;
    }
    FreeAll();
    Event->accept();
}

void TSetupMainF::FreeLists() {
    DevicesInstalled.reset();
    DeviceDriversInstalled.reset();
    ComponentsInstalled.reset();
    ComponentDriversInstalled.reset();
}

void TSetupMainF::FreeAll() {
    BaseInf.reset();
    ExtInf.reset();
    CompInf.reset();
    FreeLists();
    Log.reset();
}

void TSetupMainF::btnOkClick() {
    if (fState == stEnumerated) RunGuarded([this] { Process(); });
    else close();
}

void TSetupMainF::btnSaveLogClick() {
    if (!Log || !dlgSaveLog.Execute()) return;
    // A file that cannot be written is said so; the log stays as it is.
    try {
        Log->SaveToFile(dlgSaveLog.FileName);
    } catch (const Exception& e) {
        const std::u16string text = base::to_u16(e.Message());
        MessageBoxW(nullptr, text.c_str(), u"Error", MB_OK | MB_ICONERROR);
    }
}

void TSetupMainF::RunGuarded(const std::function<void()>& Action) {
    SetProgressState(pbsNormal);
    ++fBusy;
    try {
        Action();
    } catch (const Exception& e) {
        sErr = e.Message();
        fErrorLogged = false;
        SetState(stError);
    } catch (...) {
        LeaveBusy();
        throw;
    }
    LeaveBusy();
}

void TSetupMainF::LeaveBusy() {
    if (--fBusy == 0 && fCloseRequested) {
        fCloseRequested = false;
        QMetaObject::invokeMethod(this, [this] { close(); }, Qt::QueuedConnection);
    }
}

void TSetupMainF::SetState(TState S) {
    fPrevState = fState;
    fState = S;
    UpdateControls();
}

void TSetupMainF::UpdateControls() {
    switch (fState) {
        case stNA: break;
        case stEnumerated:
            btnDetails->setEnabled(true);
            btnSaveLog->setEnabled(true);
            btnOk->setEnabled(true);
            btnOk->setText(QStringLiteral("&Proceed"));
            btnOk->setFocus();
            SetProgressState(pbsNormal);
            AddStatus(L"Ready. Click \"Proceed\" to start.", 0, false);
            break;
        case stProcessing:
            btnDetails->setEnabled(false);
            btnSaveLog->setEnabled(false);
            btnOk->setEnabled(false);
            btnOk->setText(QStringLiteral("&Close"));
            btnCancel->setEnabled(false);
            SetProgressState(pbsNormal);
            AddStatus(L"Processing ... ", 0, true);
            break;
        case stRemoved: {
            btnDetails->setEnabled(bRemoveOnly);
            // Not while the install pass that follows runs.
            btnSaveLog->setEnabled(bRemoveOnly);
            btnOk->setEnabled(bRemoveOnly);
            btnOk->setText(QStringLiteral("&Close"));
            btnCancel->setEnabled(bRemoveOnly);
            if (bRemoveOnly) btnOk->setFocus();
            SetProgressState(pbsNormal);
            std::wstring x;
            if (bRemoveOnly) x = bRebootReq ? L"Reboot required. " : L"Reboot recommended. ";
            AddStatus(L"All associated drivers removed successfully. " + x, 100, true);
            break;
        }
        case stInstalled:
            btnDetails->setEnabled(true);
            btnSaveLog->setEnabled(true);
            btnOk->setEnabled(true);
            btnOk->setText(QStringLiteral("&Close"));
            btnCancel->setEnabled(false);
            btnOk->setFocus();
            SetProgressState(pbsNormal);
            AddStatus(L"New driver software successfully installed. " +
                          std::wstring(bRebootReq ? L"Reboot required. " : L"Reboot recommended. "),
                      100, true);
            break;
        case stError: {
            btnDetails->setEnabled(fPrevState != stNA);
            btnSaveLog->setEnabled(true);
            btnOk->setEnabled(true);
            btnOk->setText(QStringLiteral("&Close"));
            btnCancel->setEnabled(false);
            btnOk->setFocus();
            SetProgressState(pbsError);
            // Closes every level from the failed step's upwards; a failure
            // outside an open step gets a line of its own.
            const bool open = StatusSubLevel >= 0 && StatusSubLevel < Log->Depth();
            if (open) {
                EndStatus(sErr, 100, false, StatusSubLevel);
            } else {
                if (!fErrorLogged) Log->Add(OneLine(sErr));
                ShowStatus(lbState->text().toStdWString() + sErr, 100, false);
            }
            fErrorLogged = true;
            // The log gets its empty line; the status line keeps the error.
            const QString shown = lbState->text();
            AddStatus(L"", 100, true);
            lbState->setText(shown);
            break;
        }
    }
}

void TSetupMainF::SetProgressState(TProgressState S) {
    fProgressState = S;
    ProgressBar->setStyleSheet(S == pbsError ? QStringLiteral("QProgressBar::chunk { background-color: #c42b1c; }")
                                             : QString());
}

// ---------------------------------------------------------------- status

void TSetupMainF::BeginStatus(const std::wstring& Text, int Pos) {
    const std::wstring t = OneLine(Text);
    StatusSubLevel = Log->Push(t);
    ShowStatus(t, Pos, false);
}

void TSetupMainF::EndStatus(const std::wstring& Text, int Pos, bool Pause, int Idx) {
    const std::wstring t = OneLine(Text);
    StatusSubLevel = Idx < 0 ? Log->Pop(t) : Log->Pop(t, Idx);
    ShowStatus(lbState->text().toStdWString() + t, Pos, Pause);
}

void TSetupMainF::AddStatus(const std::wstring& Text, int Pos, bool Pause) {
    const std::wstring t = OneLine(Text);
    Log->Add(t);
    ShowStatus(t, Pos, Pause);
}

void TSetupMainF::ShowStatus(const std::wstring& Text, int Pos, bool Pause) {
    lbState->setText(Q(OneLine(Text)));
    ProgressBar->setValue(Pos);
    if (Pause) PauseMs(PauseLength);
    else QCoreApplication::processEvents();
}

void TSetupMainF::PauseMs(int N) {
    Timer->start(N);
    while (!bTimerElapsed) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    Timer->stop();
    bTimerElapsed = false;
}

// ---------------------------------------------------------------- flow

void TSetupMainF::StartUp() {
    GetDriverInfo();
    Examine();
    SetState(stEnumerated);
}

void TSetupMainF::GetDriverInfo() {
    BeginStatus(rtl::Format(L"Getting driver information from %ls... ", Folder.c_str()), 1);
    TInfSet set;
    FindInfFiles(Folder, Log.get(), set);
    BaseInf = std::move(set.Base);
    ExtInf = std::move(set.Ext);
    CompInf = std::move(set.Comp);
    QFont bold = lbProducts->font();
    bold.setBold(true);
    lbProducts->setFont(bold);
    lbProducts->setText(Q(BaseInf->ProductNamesAsString()));
    std::wstring outro = kOutro;
    outro.replace(outro.find(L"[?]"), 3, BaseInf->Version());
    lbOutro->setText(Q(outro));
    EndStatus(L"OK. ", 100, true, -1);
}

void TSetupMainF::Examine() {
    BeginStatus(L"Examining Devices ... ", 1);
    DevicesInstalled = std::make_unique<TInstanceList>(EnumDevices(kMediaClassGuid, Log.get()));
    EndStatus(L"OK.", 25, false, -1);

    BeginStatus(L"Examining Device Drivers ... ", 25);
    rtl::TStringList ids = BaseInf->ProductIds();
    FilterByIds(*DevicesInstalled, ids);
    DeviceDriversInstalled = std::make_unique<TDriverList>(CollectDrivers(*DevicesInstalled));
    EndStatus(L"OK.", 50, false, -1);

    BeginStatus(L"Examining Software Components ... ", 50);
    ComponentsInstalled = std::make_unique<TInstanceList>(EnumDevices(kSoftwareComponentClassGuid, Log.get()));
    EndStatus(L"OK.", 75, false, -1);

    BeginStatus(L"Examining Software Component Drivers ... ", 75);
    FilterById(*ComponentsInstalled, BaseInf->ID());
    ComponentDriversInstalled = std::make_unique<TDriverList>(CollectDrivers(*ComponentsInstalled));
    EndStatus(L"OK.", 100, false, -1);

    AddStatus(L"Driver Examination Completed.", 100, true);
}

void TSetupMainF::CheckCommands() {
    // Every argument the pass will hand pnputil, checked before anything is
    // removed: an install that cannot run removes nothing.
    if (DevicesInstalled)
        for (const auto& i : *DevicesInstalled) QuoteArg(i->InstanceID());
    if (bRemoveOnly) return;
    QuoteArg(BaseInf->FileName());
    if (ExtInf && !bBaseDrvOnly) QuoteArg(ExtInf->FileName());
}

void TSetupMainF::Process() {
    SetState(stProcessing);
    bProcessing = true;
    try {
        CheckCommands();
        Remove();
        SetState(stRemoved);
        if (!bRebootReq && !bRemoveOnly) {
            Install();
            SetState(stInstalled);
        }
    } catch (...) {
        bProcessing = false;
        throw;
    }
    bProcessing = false;
    if (!bRebootReq)
        AskReboot(
            L"Depending on Windows version and previous installed driver version, a reboot of your machine may be "
            L"required.\r\nDravik recommends this reboot. Do you want to reboot your machine now?");
}

void TSetupMainF::AskReboot(const std::wstring& Text) {
    const std::u16string text = base::to_u16(Text);
    if (MessageBoxW(nullptr, text.c_str(), u"Info", MB_YESNO | MB_ICONINFORMATION) == IDYES) Reboot();
}

void TSetupMainF::Remove() {
    bRebootReq = false;
    TPnpUtil pnp(Log.get());
    auto initSteps = [this](size_t count) {
        fStep = count ? 100 / static_cast<int>(count) : 0;
        fPosition = count ? 0 : 100;
    };

    initSteps(DevicesInstalled ? DevicesInstalled->size() : 0);
    if (DevicesInstalled)
        for (const auto& i : *DevicesInstalled) {
            fPosition += fStep;
            const std::wstring id = QuoteArg(i->InstanceID());
            BeginStatus(L"Removing device " + id + L" ... ", fPosition);
            if (pnp.Exec(L"/remove-device " + id + L" /subtree") == 3010) bRebootReq = true;
            EndStatus(L"OK.", fPosition, false, -1);
        }
    AddStatus(L"Devices successfully removed. ", 100, true);

    auto removeDrivers = [&](const TDriverList* list, const wchar_t* done) {
        initSteps(list ? list->size() : 0);
        if (list)
            for (const auto& d : *list) {
                if (!IsPublishedName(d->OemInf())) continue;
                fPosition += fStep;
                BeginStatus(L"Removing Driver " + d->OemInf() + L". ", fPosition);
                if (pnp.Exec(L"/delete-driver " + d->OemInf() + L" /uninstall") == 3010) bRebootReq = true;
                EndStatus(L"OK.", fPosition, false, -1);
            }
        AddStatus(done, 100, true);
    };
    removeDrivers(DeviceDriversInstalled.get(), L"Device Drivers successfully removed. ");
    removeDrivers(ComponentDriversInstalled.get(), L"Component Drivers successfully removed");

    if (bRebootReq)
        AskReboot(
            L"Windows signals a required reboot to complete driver removal.\r\nPlease reboot your machine and start "
            L"this setup again.\r\nDo you want to reboot your machine now?");
}

void TSetupMainF::Install() {
    TPnpUtil pnp(Log.get());
    bRebootReq = false;
    BeginStatus(L"Install new base driver. Please be patient, it can take a while ... ", 33);
    if (pnp.Exec(L"/add-driver " + QuoteArg(BaseInf->FileName()) + L" /install") == 3010) bRebootReq = true;
    EndStatus(L"OK.", 33, false, -1);
    if (ExtInf && !bBaseDrvOnly) {
        BeginStatus(L"Install new extension driver. Please be patient, it can take a while ... ", 66);
        if (pnp.Exec(L"/add-driver " + QuoteArg(ExtInf->FileName()) + L" /install") == 3010) bRebootReq = true;
        EndStatus(L"OK.", 66, false, -1);
    }
    BeginStatus(L"Rescan devices and drivers ... ", 88);
    pnp.Exec(L"/scan-devices");
    EndStatus(L"OK.", 100, true, -1);
    if (bRebootReq)
        AskReboot(
            L"Windows signals a required reboot to complete driver installation.\r\nPlease reboot your machine to get "
            L"the audio system running.\r\nDo you want to reboot your machine now?");
}

// ---------------------------------------------------------------- details

void TSetupMainF::ReExamine() {
    FreeLists();
    RunGuarded([this] { Examine(); });
}

void TSetupMainF::ShowDetails() {
    if (fState > stEnumerated) {
        ReExamine();
        UpdateControls();
    }
    TfrmDetailView view(this);
    view.chkRemoveOnly->setChecked(bRemoveOnly);
    view.chkBaseDrvOnly->setChecked(bBaseDrvOnly);
    view.Init(DevicesInstalled.get(), DeviceDriversInstalled.get(), ComponentsInstalled.get(),
              ComponentDriversInstalled.get(), [this](QObject* Sender) { DetailViewEvent(Sender); });
    fDetailView = &view;
    view.exec();
    fDetailView = nullptr;
}

void TSetupMainF::DetailViewEvent(QObject* Sender) {
    TfrmDetailView* view = fDetailView;
    if (!view) return;
    if (Sender == view->btnRefresh) {
        ReExamine();
        UpdateControls();
        view->Init(DevicesInstalled.get(), DeviceDriversInstalled.get(), ComponentsInstalled.get(),
                   ComponentDriversInstalled.get(), nullptr);
    } else if (Sender == view->chkRemoveOnly) {
        bRemoveOnly = view->chkRemoveOnly->isChecked();
        lbOutro->setVisible(!bRemoveOnly);
        lbIntro->setText(Q(bRemoveOnly ? kIntroRemove : kIntroUpdate));
    } else if (Sender == view->chkBaseDrvOnly) {
        bBaseDrvOnly = view->chkBaseDrvOnly->isChecked();
    }
}
