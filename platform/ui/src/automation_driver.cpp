#include "ui/automation_driver.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace ui::automation {
namespace {

struct Pending {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::vector<uint8_t> reply;
};

}  // namespace

Reply Driver::call(const Request& request) const {
    auto pending = std::make_shared<Pending>();
    QEventLoop* loop = nullptr;
    const bool on_gui = QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
    QEventLoop gui_loop;
    if (on_gui) loop = &gui_loop;
    serve(encode(request), [pending, loop](std::vector<uint8_t> bytes) {
        {
            std::lock_guard g(pending->m);
            pending->reply = std::move(bytes);
            pending->done = true;
        }
        pending->cv.notify_all();
        if (loop) loop->quit();
    });
    if (on_gui) {
        if (!pending->done) {
            QTimer::singleShot(timeout_, &gui_loop, [&gui_loop] { gui_loop.quit(); });
            gui_loop.exec();
        }
    } else {
        std::unique_lock lk(pending->m);
        pending->cv.wait_for(lk, timeout_, [&] { return pending->done; });
    }
    Reply r;
    std::lock_guard g(pending->m);
    if (!pending->done) {
        r.status = Status::not_served;
        r.message = u"no reply in time";
    } else if (!decode(pending->reply, &r)) {
        r = Reply{};
        r.status = Status::bad_request;
        r.message = u"not a reply record";
    }
    return r;
}

}  // namespace ui::automation
