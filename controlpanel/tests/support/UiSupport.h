// Mouse and key input sent straight to widgets, fixtures' pictures, and
// the machine clock in virtual time for press locks and timers.
#pragma once

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWidget>

#include "controlpanel/Graphics.h"
#include "machine/clock.h"
#include "ui/application.h"

namespace uitest {

inline void mouse(QWidget* w, QEvent::Type type, QPoint p, Qt::MouseButton button = Qt::LeftButton) {
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
    QMouseEvent e(type, QPointF(p), QPointF(w->mapToGlobal(p)), type == QEvent::MouseMove ? Qt::NoButton : button, held,
                  Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}
inline void press(QWidget* w, QPoint p) { mouse(w, QEvent::MouseButtonPress, p); }
inline void release(QWidget* w, QPoint p) { mouse(w, QEvent::MouseButtonRelease, p); }
inline void move(QWidget* w, QPoint p) { mouse(w, QEvent::MouseMove, p); }
inline void click(QWidget* w, QPoint p = {2, 2}) {
    press(w, p);
    release(w, p);
}
inline void doubleClick(QWidget* w, QPoint p) {
    click(w, p);
    mouse(w, QEvent::MouseButtonDblClick, p);
    release(w, p);
}
inline void key(QWidget* w, int k, const QString& text = {}) {
    QKeyEvent down(QEvent::KeyPress, k, Qt::NoModifier, text);
    QApplication::sendEvent(w, &down);
}
inline void type(QWidget* w, const QString& text) {
    for (QChar c : text) key(w, c.unicode(), QString(c));
}

inline std::unique_ptr<TBitmap> solid(int w, int h, QColor c) { return std::make_unique<TBitmap>(w, h, c); }

// A form on screen (offscreen platform).
struct Form {
    Form(int w = 300, int h = 240) {
        ui::application();
        form = std::make_unique<QWidget>();
        form->resize(w, h);
        form->show();
    }
    std::unique_ptr<QWidget> form;
};

// Virtual machine time for the fixture's life.
struct VirtualClock {
    VirtualClock() {
        machine::ClockConfig c;
        c.mode = machine::ClockMode::virtual_time;
        machine::clock().reset(c);
    }
    ~VirtualClock() { machine::clock().reset(machine::ClockConfig()); }
    void advanceMs(int ms) { machine::clock().advance(std::chrono::milliseconds(ms)); }
};

}  // namespace uitest
