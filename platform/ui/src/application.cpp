#include "ui/application.h"

#include <QApplication>
#include <QThread>

#include "ui/automation.h"
#include "win32/device_transport.h"

// Font configuration keeps its caches until the process ends; the leak
// checker of sanitizer builds is told so here, in the object file that
// every program with a GUI links.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace ui {

QApplication& application() {
    static int argc = 1;
    static char name[] = "tavrinzx";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        auto* made = qobject_cast<QApplication*>(QCoreApplication::instance());
        if (!made) made = new QApplication(argc, argv);
        // Automation requests from other processes are served on this thread.
        win32::set_automation_server(automation::serve);
        return made;
    }();
    return *app;
}

bool on_gui_thread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

}  // namespace ui
