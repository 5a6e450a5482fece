#include "setup/SetupMain.h"

#include <QApplication>

#include <windows.h>
#include "setup/SetupMainF.h"
#include "shared/Tools.h"
#include "ui/application.h"

const wchar_t* const kMinWinVersionMsg =
    L"Unable to execute Setup Application. Minimum Windows Version for this Application is %ls %ls.";

int SetupMain(int argc, char** argv) {
    (void)argc;
    (void)argv;
    QApplication& app = ui::application();
    // The application's title (message boxes, the task bar); window
    // captions stay as each form gives them.
    app.setApplicationName(QStringLiteral("Dravik PCIe Audio Driver Setup"));
    ui::set_application_title(L"Dravik PCIe Audio Driver Setup");
    int code = 0;
    DWORD build = 0;
    if (GetWinVersion(code, build) && code > 15 && build > 19040) {
        TSetupMainF form;
        form.show();
        return app.exec();
    }
    const std::u16string text = base::to_u16(
        rtl::Format(kMinWinVersionMsg, L"Windows 10", L"Build 19041 (2004 / 20H1) from May/2020"));
    MessageBoxW(nullptr, text.c_str(), u"Error", MB_OK | MB_ICONERROR);
    return 1;
}
