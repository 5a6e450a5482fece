#include "ui/form_window.h"

#include <QEvent>
#include <QPointer>
#include <QWidget>

#include <map>

#include "win32/message.h"

namespace ui {
namespace {

// GUI thread only.
std::map<HWND, QPointer<QWidget>>& forms() {
    static auto* m = new std::map<HWND, QPointer<QWidget>>;
    return *m;
}

std::u16string title_of(const QWidget* w) { return w->windowTitle().toStdU16String(); }

LRESULT form_procedure(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    auto it = forms().find(hwnd);
    QWidget* form = it == forms().end() ? nullptr : it->second.data();
    switch (msg) {
    case WM_CLOSE:
        if (form) form->close();
        return 0;
    case WM_SETTEXT:
        if (form && l) form->setWindowTitle(QString::fromUtf16(reinterpret_cast<LPCWSTR>(l)));
        break;
    case WM_NCDESTROY:
        forms().erase(hwnd);
        break;
    default:
        break;
    }
    return DefWindowProcW(hwnd, msg, w, l);
}

// Keeps the handle's text and visibility those of its form, so that other
// processes see them (win32/message.h).
class FormWatch final : public QObject {
public:
    FormWatch(QWidget* form, HWND hwnd) : QObject(form), hwnd_(hwnd) { form->installEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* e) override {
        auto* form = static_cast<QWidget*>(watched);
        switch (e->type()) {
        case QEvent::WindowTitleChange: {
            const std::u16string t = title_of(form);
            DefWindowProcW(hwnd_, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(t.c_str()));
            break;
        }
        case QEvent::Show:
            ShowWindow(hwnd_, SW_SHOW);
            break;
        case QEvent::Hide:
            ShowWindow(hwnd_, SW_HIDE);
            break;
        default:
            break;
        }
        return false;
    }

private:
    const HWND hwnd_;
};

}  // namespace

HWND form_handle(QWidget* form) {
    if (!form) return nullptr;
    const QVariant stored = form->property("zx_hwnd");
    if (stored.isValid()) {
        auto h = reinterpret_cast<HWND>(stored.value<quintptr>());
        if (IsWindow(h)) {
            const std::u16string t = title_of(form);  // it may have changed through Qt
            DefWindowProcW(h, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(t.c_str()));
            return h;
        }
    }
    const std::u16string cls = QString::fromLatin1(form->metaObject()->className()).toStdU16String();
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = form_procedure;
    wc.lpszClassName = cls.c_str();
    RegisterClassExW(&wc);  // once per class name; later calls find it there
    const std::u16string title = title_of(form);
    HWND h = CreateWindowExW(0, cls.c_str(), title.c_str(), form->isVisible() ? WS_VISIBLE : 0, form->x(), form->y(),
                             form->width(), form->height(), nullptr, nullptr, nullptr, nullptr);
    if (!h) return nullptr;
    forms()[h] = form;
    form->setProperty("zx_hwnd", QVariant::fromValue(reinterpret_cast<quintptr>(h)));
    new FormWatch(form, h);
    QObject::connect(form, &QObject::destroyed, [h] {
        if (IsWindow(h)) DestroyWindow(h);
    });
    return h;
}

QWidget* form_of(HWND hwnd) {
    auto it = forms().find(hwnd);
    return it == forms().end() ? nullptr : it->second.data();
}

}  // namespace ui
