#include <QAbstractButton>
#include <QAbstractEventDispatcher>
#include <QAbstractSlider>
#include <QApplication>
#include <QBuffer>
#include <QComboBox>
#include <QGroupBox>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QSpinBox>
#include <QTest>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QWheelEvent>

#include <memory>

#include "ui/automation.h"
#include "ui/form_window.h"
#include "win32/message.h"

namespace ui::automation {
namespace {

using Done = std::function<void(std::vector<uint8_t>)>;

// Runs fn once the GUI thread's loop has gone idle twice (the events that
// the first idle point left queued, zero-time timers among them, run in
// between), or after a bound for a program that never goes idle.
void when_settled(std::function<void()> fn) {
    struct Wait {
        std::function<void()> fn;
        int idle_left = 2;
        bool fired = false;
        void fire() {
            if (fired) return;
            fired = true;
            fn();
        }
    };
    auto wait = std::make_shared<Wait>();
    wait->fn = std::move(fn);
    auto* dispatcher = QAbstractEventDispatcher::instance(QThread::currentThread());
    auto arm = std::make_shared<std::function<void()>>();
    *arm = [wait, dispatcher, weak = std::weak_ptr<std::function<void()>>(arm)] {
        QObject::connect(
            dispatcher, &QAbstractEventDispatcher::aboutToBlock, dispatcher,
            [wait, weak, dispatcher] {
                if (--wait->idle_left > 0) {
                    if (auto again = weak.lock()) QTimer::singleShot(0, dispatcher, *again);
                } else {
                    wait->fire();
                }
            },
            Qt::SingleShotConnection);
    };
    (*arm)();
    QTimer::singleShot(2000, dispatcher, [wait, arm] { wait->fire(); });
}

QString qs(const std::u16string& s) { return QString::fromStdU16String(s); }
std::u16string us(const QString& s) { return s.toStdU16String(); }

QString plain(QString caption) { return caption.remove(QLatin1Char('&')); }

std::u16string text_of(const QWidget* w) {
    if (w->isWindow()) return us(w->windowTitle());
    if (auto* b = qobject_cast<const QAbstractButton*>(w)) return us(plain(b->text()));
    if (auto* e = qobject_cast<const QLineEdit*>(w)) return us(e->text());
    if (auto* e = qobject_cast<const QPlainTextEdit*>(w)) return us(e->toPlainText());
    if (auto* e = qobject_cast<const QTextEdit*>(w)) return us(e->toPlainText());
    if (auto* l = qobject_cast<const QLabel*>(w)) return us(l->text());
    if (auto* c = qobject_cast<const QComboBox*>(w)) return us(c->currentText());
    if (auto* g = qobject_cast<const QGroupBox*>(w)) return us(plain(g->title()));
    if (auto* m = qobject_cast<const QMenu*>(w)) return us(plain(m->title()));
    return {};
}

Node node_of(const QWidget* w, const QWidget* window, uint32_t depth) {
    Node n;
    n.depth = depth;
    const QPoint at = w == window ? QPoint(0, 0) : w->mapTo(window, QPoint(0, 0));
    n.x = at.x();
    n.y = at.y();
    n.width = w->width();
    n.height = w->height();
    n.object_name = us(w->objectName());
    n.class_name = us(QString::fromLatin1(w->metaObject()->className()));
    n.text = text_of(w);
    if (w->isEnabled()) n.flags |= node_enabled;
    if (w->isVisible()) n.flags |= node_visible;
    if (w->hasFocus()) n.flags |= node_focused;
    if (auto* b = qobject_cast<const QAbstractButton*>(w); b && b->isCheckable()) {
        n.flags |= node_checkable | (b->isChecked() ? uint32_t{node_checked} : 0u);
    } else if (auto* g = qobject_cast<const QGroupBox*>(w); g && g->isCheckable()) {
        n.flags |= node_checkable | (g->isChecked() ? uint32_t{node_checked} : 0u);
    }
    if (auto* s = qobject_cast<const QAbstractSlider*>(w)) {
        n.flags |= node_has_value;
        n.value = s->value();
    } else if (auto* s = qobject_cast<const QSpinBox*>(w)) {
        n.flags |= node_has_value;
        n.value = s->value();
    } else if (auto* p = qobject_cast<const QProgressBar*>(w)) {
        n.flags |= node_has_value;
        n.value = p->value();
    }
    return n;
}

// The widget and its descendants that are no windows of their own, depth first.
void walk(QWidget* w, uint32_t depth, const std::function<bool(QWidget*, uint32_t)>& visit) {
    if (!visit(w, depth)) return;
    for (QObject* o : w->children()) {
        auto* c = qobject_cast<QWidget*>(o);
        if (c && !c->isWindow()) walk(c, depth + 1, visit);
    }
}

QWidget* find_widget(QWidget* window, const std::u16string& name) {
    if (name.empty()) return window;
    QWidget* by_name = nullptr;
    QWidget* by_text = nullptr;
    const QString want = qs(name);
    walk(window, 0, [&](QWidget* w, uint32_t) {
        if (!by_name && w->objectName() == want) by_name = w;
        if (!by_text && text_of(w) == name) by_text = w;
        return !by_name;
    });
    return by_name ? by_name : by_text;
}

std::vector<WindowEntry> list_windows() {
    std::vector<WindowEntry> out;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        // A popup is a window only while it shows, as a menu is on Windows.
        if (w->windowType() == Qt::Desktop || (w->windowType() == Qt::Popup && !w->isVisible())) continue;
        form_handle(w);
    }
    for (const win32::WindowInfo& info : win32::top_level_windows()) {
        WindowEntry e;
        e.handle = reinterpret_cast<uint64_t>(info.hwnd);
        e.process = info.process;
        e.thread = info.thread;
        e.class_name = info.class_name;
        e.caption = info.text;
        bool visible = info.visible;
        bool enabled = info.enabled;
        if (QWidget* form = form_of(info.hwnd)) {
            if (form->windowType() == Qt::Popup && !form->isVisible()) continue;
            e.flags |= window_widget;
            visible = form->isVisible();
            enabled = form->isEnabled();
        }
        if (visible) e.flags |= window_visible;
        if (enabled) e.flags |= window_enabled;
        out.push_back(std::move(e));
    }
    return out;
}

Qt::KeyboardModifiers modifiers_of(uint32_t m) {
    Qt::KeyboardModifiers k;
    if (m & shift) k |= Qt::ShiftModifier;
    if (m & control) k |= Qt::ControlModifier;
    if (m & alt) k |= Qt::AltModifier;
    return k;
}

QAction* action_by_caption(const QList<QAction*>& actions, const QString& caption) {
    for (QAction* a : actions)
        if (a->isVisible() && !a->isSeparator() && plain(a->text()) == caption) return a;
    return nullptr;
}

// Picks the item at the end of path: from the open popup (its open submenus
// first) or else from the window's menu bar, clicking each caption as a
// person would.
Status pick_menu(QWidget* window, const std::vector<std::u16string>& path, std::u16string* why) {
    if (path.empty()) {
        *why = u"no captions";
        return Status::bad_request;
    }
    size_t i = 0;
    QMenu* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu) {
        auto* main = qobject_cast<QMainWindow*>(window);
        QMenuBar* bar = main ? main->menuBar() : window ? window->findChild<QMenuBar*>() : nullptr;
        QAction* a = bar ? action_by_caption(bar->actions(), qs(path[0])) : nullptr;
        if (!a || !a->menu()) {
            *why = u"no menu " + path[0];
            return Status::no_menu_item;
        }
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(a).center());
        menu = a->menu();
        i = 1;
    }
    for (; i < path.size(); ++i) {
        QAction* a = action_by_caption(menu->actions(), qs(path[i]));
        if (!a || !a->isEnabled()) {
            *why = u"no item " + path[i];
            if (auto* popup = QApplication::activePopupWidget()) popup->close();
            return Status::no_menu_item;
        }
        if (i + 1 < path.size()) {
            if (!a->menu()) {
                *why = path[i] + u" has no submenu";
                if (auto* popup = QApplication::activePopupWidget()) popup->close();
                return Status::no_menu_item;
            }
            menu->setActiveAction(a);  // opens the submenu, as hovering it does
            QMenu* sub = a->menu();
            if (!sub->isVisible()) sub->popup(menu->mapToGlobal(menu->actionGeometry(a).topRight()));
            menu = sub;
        } else {
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(a).center());
        }
    }
    return Status::ok;
}

void answer(const Done& done, Reply r) { done(encode(r)); }

Reply failure(Status s, std::u16string why) {
    Reply r;
    r.status = s;
    r.message = std::move(why);
    return r;
}

void serve_request(const Request& req, Done done) {
    if (req.op == Op::windows) {
        when_settled([done] {
            Reply r;
            r.windows = list_windows();
            answer(done, std::move(r));
        });
        return;
    }
    list_windows();  // every form has its handle
    const auto hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(req.window));
    if (!IsWindow(hwnd)) return answer(done, failure(Status::no_window, u"no such window"));
    QPointer<QWidget> window = form_of(hwnd);
    if (!window) {
        // A window without widgets: its tree is itself.
        if (req.op != Op::tree) return answer(done, failure(Status::no_widget, u"a window without widgets"));
        Reply r;
        for (const auto& w : win32::top_level_windows()) {
            if (w.hwnd != hwnd) continue;
            Node n;
            n.class_name = w.class_name;
            n.text = w.text;
            n.flags = (w.enabled ? uint32_t{node_enabled} : 0u) | (w.visible ? uint32_t{node_visible} : 0u);
            r.nodes.push_back(std::move(n));
        }
        return answer(done, std::move(r));
    }
    QPointer<QWidget> target = find_widget(window, req.widget);
    if (!target && req.op != Op::menu) return answer(done, failure(Status::no_widget, u"no widget " + req.widget));

    switch (req.op) {
    case Op::tree:
        when_settled([done, window] {
            if (!window) return answer(done, failure(Status::no_window, u"the window went"));
            Reply r;
            walk(window, 0, [&](QWidget* w, uint32_t depth) {
                r.nodes.push_back(node_of(w, window, depth));
                return true;
            });
            answer(done, std::move(r));
        });
        return;
    case Op::grab:
        when_settled([done, target] {
            if (!target) return answer(done, failure(Status::no_widget, u"the widget went"));
            QByteArray png;
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            target->grab().save(&buffer, "PNG");
            Reply r;
            r.png.assign(png.begin(), png.end());
            answer(done, std::move(r));
        });
        return;
    default:
        break;
    }

    // Input: the answer is armed first, since the input may open a nested
    // loop (a popup menu, a modal dialog) that returns only when it closes.
    auto status = std::make_shared<Reply>();
    when_settled([done, status] { answer(done, *status); });
    const QPoint at = req.has_point ? QPoint(req.x, req.y) : (target ? target->rect().center() : QPoint());
    const Qt::KeyboardModifiers mods = modifiers_of(req.modifiers);
    switch (req.op) {
    case Op::click:
        QTest::mouseClick(target, Qt::LeftButton, mods, at);
        break;
    case Op::double_click:
        // The platform's order: press, release, double-click press, release.
        QTest::mouseClick(target, Qt::LeftButton, mods, at);
        if (target) QTest::mouseDClick(target, Qt::LeftButton, mods, at);
        if (target) QTest::mouseRelease(target, Qt::LeftButton, mods, at);
        break;
    case Op::right_click: {
        QTest::mousePress(target, Qt::RightButton, mods, at);
        if (target) QTest::mouseRelease(target, Qt::RightButton, mods, at);
        if (target) {
            QContextMenuEvent menu_event(QContextMenuEvent::Mouse, at, target->mapToGlobal(at), mods);
            QCoreApplication::sendEvent(target, &menu_event);
        }
        break;
    }
    case Op::type: {
        QWidget* into = req.widget.empty() && QApplication::focusWidget() ? QApplication::focusWidget() : target.data();
        into->setFocus(Qt::OtherFocusReason);
        QTest::keyClicks(into, qs(req.text));
        break;
    }
    case Op::keys: {
        QWidget* into = req.widget.empty() && QApplication::focusWidget() ? QApplication::focusWidget() : target.data();
        const QKeySequence seq = QKeySequence::fromString(qs(req.text), QKeySequence::PortableText);
        if (seq.isEmpty()) {
            *status = failure(Status::bad_request, u"no keys in " + req.text);
            break;
        }
        for (int i = 0; i < seq.count(); ++i) {
            const QKeyCombination k = seq[i];
            QTest::keyClick(into, k.key(), k.keyboardModifiers());
        }
        break;
    }
    case Op::wheel: {
        QWheelEvent ev(QPointF(at), QPointF(target->mapToGlobal(at)), QPoint(), QPoint(0, req.delta), Qt::NoButton,
                       mods, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(target, &ev);
        break;
    }
    case Op::drag: {
        const QPoint end(req.end_x, req.end_y);
        QTest::mousePress(target, Qt::LeftButton, mods, at);
        constexpr int kSteps = 8;
        for (int i = 1; i <= kSteps && target; ++i) QTest::mouseMove(target, at + (end - at) * i / kSteps);
        if (target) QTest::mouseRelease(target, Qt::LeftButton, mods, end);
        break;
    }
    case Op::menu: {
        std::u16string why;
        if (const Status s = pick_menu(window, req.path, &why); s != Status::ok) *status = failure(s, why);
        break;
    }
    default:
        *status = failure(Status::bad_request, u"unknown request");
        break;
    }
}

}  // namespace

void serve(std::vector<uint8_t> request, std::function<void(std::vector<uint8_t>)> done) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return answer(done, failure(Status::not_served, u"no application"));
    QMetaObject::invokeMethod(
        app,
        [request = std::move(request), done = std::move(done)] {
            Request req;
            if (!decode(request, &req)) return answer(done, failure(Status::bad_request, u"not a request record"));
            serve_request(req, done);
        },
        Qt::QueuedConnection);
}

}  // namespace ui::automation
