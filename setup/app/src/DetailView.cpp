#include "setup/DetailView.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <windows.h>
#include "rtl/Encoding.h"
#include "rtl/Exception.h"
#include "ui/dialogs.h"

namespace {

// The page shown last, for the next time the view opens.
int LastPage = 0;

TfrDataTreeView* AddTreePage(QTabWidget* Pages, const char* Title) {
    auto* frame = new TfrDataTreeView;
    Pages->addTab(frame, QString::fromUtf8(Title));
    return frame;
}

}  // namespace

TfrmDetailView::TfrmDetailView(QWidget* Owner) : QDialog(Owner) {
    setWindowTitle(QStringLiteral("Installed Audio Device Components"));
    QFont f(QStringLiteral("Tahoma"));
    f.setPointSize(8);
    setFont(f);
    resize(538, 474);

    pgDetails = new QTabWidget(this);
    frDevices = AddTreePage(pgDetails, "Devices");
    frDeviceDrivers = AddTreePage(pgDetails, "Drivers");
    frSwComponents = AddTreePage(pgDetails, "Software Components");
    frSwCompDrivers = AddTreePage(pgDetails, "Software Component Drivers");
    auto* options = new QWidget;
    auto* ol = new QVBoxLayout(options);
    chkBaseDrvOnly = new QCheckBox(
        QStringLiteral("Install only Base-Driver (ASIO and WDM Audio). No Varsk Mixer or Settings available."));
    chkRemoveOnly = new QCheckBox(
        QStringLiteral("Only remove the driver software. No driver is installed. No audio function available afterwards."));
    ol->addWidget(chkBaseDrvOnly);
    ol->addWidget(chkRemoveOnly);
    ol->addStretch();
    pgDetails->addTab(options, QStringLiteral("Options"));

    btnRefresh = new QPushButton(QStringLiteral("&Refresh"));
    btnSaveDetails = new QPushButton(QStringLiteral("&Save Details ..."));
    btnClose = new QPushButton(QStringLiteral("&Close"));
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(btnRefresh);
    buttons->addStretch();
    buttons->addWidget(btnSaveDetails);
    buttons->addWidget(btnClose);
    auto* l = new QVBoxLayout(this);
    l->addWidget(pgDetails, 1);
    l->addLayout(buttons);
    // The form keeps its design size; a long option text is cut, not the
    // form widened to it.
    l->setSizeConstraint(QLayout::SetNoConstraint);

    dlgSaveDetails.DefaultExt = L"log";
    dlgSaveDetails.Filter = L"Log Files |*.log|All Files|*.*";
    dlgSaveDetails.Title = L"Save Details";

    connect(chkBaseDrvOnly, &QCheckBox::clicked, this, [this] { EventHandling(chkBaseDrvOnly); });
    connect(chkRemoveOnly, &QCheckBox::clicked, this, [this] { EventHandling(chkRemoveOnly); });
    connect(btnRefresh, &QPushButton::clicked, this, [this] { EventHandling(btnRefresh); });
    connect(btnSaveDetails, &QPushButton::clicked, this, [this] { SaveDetails(); });
    connect(btnClose, &QPushButton::clicked, this, [this] { reject(); });
}

void TfrmDetailView::Init(const TInstanceList* Devices, const TDriverList* DeviceDrivers, const TInstanceList* SwComps,
                          const TDriverList* SwCompDrivers, TNotifyEvent EventHandler) {
    if (EventHandler) fEventHandler = std::move(EventHandler);
    if (Devices) frDevices->Init(DataObjects(*Devices), {L"Description", L"InstanceID"});
    if (DeviceDrivers) frDeviceDrivers->Init(DataObjects(*DeviceDrivers), {L"SetupClassName", L"DriverName"});
    if (SwComps) frSwComponents->Init(DataObjects(*SwComps), {L"Description", L"DriverName", L"InstanceID"});
    if (SwCompDrivers) frSwCompDrivers->Init(DataObjects(*SwCompDrivers), {L"Manufacturer", L"DriverName"});
}

void TfrmDetailView::EventHandling(QObject* Sender) {
    if (fEventHandler) fEventHandler(Sender);
}

void TfrmDetailView::SaveDetails() {
    if (!dlgSaveDetails.Execute()) return;
    std::wstring text;
    for (const TfrDataTreeView* f : {frDevices, frDeviceDrivers, frSwComponents, frSwCompDrivers}) text += f->TreeText();
    const rtl::TEncoding& utf8 = rtl::TEncoding::UTF8();
    try {
        rtl::SaveBytesToFile(dlgSaveDetails.FileName, std::string(utf8.GetPreamble()) + utf8.GetBytes(text));
    } catch (const Exception& e) {
        const std::u16string message = base::to_u16(e.Message());
        MessageBoxW(nullptr, message.c_str(), u"Error", MB_OK | MB_ICONERROR);
    }
}

void TfrmDetailView::showEvent(QShowEvent* Event) {
    pgDetails->setCurrentIndex(LastPage);
    QDialog::showEvent(Event);
}

void TfrmDetailView::done(int Result) {
    LastPage = pgDetails->currentIndex();
    QDialog::done(Result);
}
