// TfrmDetailView: what the setup found installed, one tree page per list,
// and the setup's two options. Option changes and Refresh reach the owner
// through one event handler, which tells them apart by the sender.
#pragma once

#include <QDialog>
#include <functional>

#include "setup/DataTreeView.h"
#include "setup/PnpUtilIfc.h"
#include "ui/dialogs.h"

class QCheckBox;
class QPushButton;
class QTabWidget;

using TNotifyEvent = std::function<void(QObject* Sender)>;

class TfrmDetailView : public QDialog {
public:
    explicit TfrmDetailView(QWidget* Owner = nullptr);

    // An empty handler keeps the one set before; a null list leaves its page.
    void Init(const TInstanceList* Devices, const TDriverList* DeviceDrivers, const TInstanceList* SwComps,
              const TDriverList* SwCompDrivers, TNotifyEvent EventHandler);
    // Asks for a file and writes the four trees into it, in page order.
    void SaveDetails();

    QTabWidget* pgDetails;
    TfrDataTreeView* frDevices;
    TfrDataTreeView* frDeviceDrivers;
    TfrDataTreeView* frSwComponents;
    TfrDataTreeView* frSwCompDrivers;
    QCheckBox* chkBaseDrvOnly;
    QCheckBox* chkRemoveOnly;
    QPushButton* btnRefresh;
    QPushButton* btnSaveDetails;
    QPushButton* btnClose;
    ui::TSaveDialog dlgSaveDetails;

    void done(int Result) override;

protected:
    void showEvent(QShowEvent* Event) override;

private:
    void EventHandling(QObject* Sender);
    TNotifyEvent fEventHandler;
};
