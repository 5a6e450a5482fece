// The Qt application object of a program or a test.
#pragma once

class QApplication;

namespace ui {

// The process's QApplication, made on first use (tests run it with the
// offscreen platform plugin: QT_QPA_PLATFORM=offscreen). Call it first on
// the thread that is to be the GUI thread. From then on the program serves
// UI automation (ui/automation.h) relayed by the machine's simhost.
QApplication& application();

// True on the thread that runs the application's event loop.
bool on_gui_thread();

}  // namespace ui
