#include "ui/application.h"

#include <QApplication>
#include <QThread>
#include <cstdlib>

#include "ui/automation.h"
#include "win32/device_transport.h"

// Font configuration keeps its caches until the process ends; the leak
// checker of sanitizer builds is told so here, in the object file that
// every program with a GUI links.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace ui {

namespace {

bool set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

}  // namespace

QApplication& application() {
    static char name[] = "tavrinzx";
    static char option[] = "-platform";
    static char offscreen[] = "offscreen";
    static char* argv[] = {name, option, offscreen, nullptr};
    // A program of the simulated session on a host without a display (the
    // session's processes get no display from the machine) shows its windows
    // offscreen, where UI automation reaches them, instead of failing to start.
    static int argc = set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY") ? 1 : 3;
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
