// The window handle of a Qt top-level widget (a form, a popup), made on
// first use on the GUI thread: a window of the GUI thread whose class name
// is the widget's class name and whose text is its title, found by
// FindWindowW and listed by automation as any window. WM_CLOSE closes the
// form (QWidget::close), WM_SETTEXT sets its title; the handle goes with
// the widget.
#pragma once

#include "base/types.h"

class QWidget;

namespace ui {

HWND form_handle(QWidget* form);
// The form of a handle; nullptr for none (a hidden window, a form that went).
QWidget* form_of(HWND hwnd);

}  // namespace ui
