#include "ui/message_loop.h"

#include <QApplication>
#include <QThread>

#include <atomic>
#include <memory>

#include "ui/application.h"
#include "win32/message.h"

namespace ui {
namespace {

// One per GUI thread: a drain call is queued into the Qt loop when a
// message arrives and none is queued yet.
struct Bridge {
    QObject* context = nullptr;
    std::atomic<bool> scheduled{false};
    bool attached = false;

    void schedule() {
        if (!scheduled.exchange(true)) QMetaObject::invokeMethod(context, [this] { drain(); }, Qt::QueuedConnection);
    }

    // Takes the messages in order. Before each one runs, another drain is
    // queued, so that a handler that opens a nested loop does not hold up the
    // messages behind it.
    void drain() {
        scheduled = false;
        MSG m;
        while (attached && PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            if (m.message == WM_QUIT) {
                const int code = static_cast<int>(m.wParam);
                if (QThread::currentThread() == QCoreApplication::instance()->thread())
                    QCoreApplication::exit(code);
                else
                    QThread::currentThread()->exit(code);
                return;
            }
            schedule();
            DispatchMessageW(&m);
        }
    }
};

Bridge& bridge() {
    thread_local Bridge b;
    return b;
}

}  // namespace

void attach_message_queue() {
    Bridge& b = bridge();
    if (b.attached) return;
    if (!b.context) {
        QCoreApplication& app = application();
        b.context = new QObject(QThread::currentThread() == app.thread() ? &app : nullptr);
    }
    b.attached = true;
    win32::set_message_wake([&b] { b.schedule(); });
    b.schedule();  // what came before the hook
}

void detach_message_queue() {
    Bridge& b = bridge();
    if (!b.attached) return;
    win32::set_message_wake({});
    b.attached = false;
}

void process_messages() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    Bridge& b = bridge();
    if (b.attached) b.drain();
}

}  // namespace ui
