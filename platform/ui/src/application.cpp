#include "ui/application.h"

#include <QApplication>
#include <QThread>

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
        if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) return existing;
        return new QApplication(argc, argv);
    }();
    return *app;
}

bool on_gui_thread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

}  // namespace ui
