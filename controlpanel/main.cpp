// TavrinZX8m: the control panel's tray program.
#include <QApplication>

#include "controlpanel/TbMain.h"
#include "ui/application.h"
#include "ui/dialogs.h"

int main() {
    ui::set_application_title(kAppTitle);
    QApplication& app = ui::application();
    app.setApplicationName(QString::fromWCharArray(kAppTitle));
    return RunApplication();
}
