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

// A request of the operation at a widget of a window.
Request aimed(Op op, uint64_t window, const std::u16string& widget) {
    Request q;
    q.op = op;
    q.window = window;
    q.widget = widget;
    return q;
}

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

std::vector<WindowEntry> Driver::windows() const {
    Request q;
    q.op = Op::windows;
    return call(q).windows;
}

uint64_t Driver::window(const std::u16string& caption) const {
    const std::vector<WindowEntry> all = windows();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (it->caption == caption) return it->handle;
    return 0;
}

std::vector<Node> Driver::tree(uint64_t window) const { return act(Op::tree, window, {}).nodes; }

Node Driver::node(uint64_t window, const std::u16string& object_name) const {
    for (const Node& n : tree(window))
        if (n.object_name == object_name) return n;
    return {};
}

Reply Driver::act(Op op, uint64_t window, const std::u16string& widget) const {
    return call(aimed(op, window, widget));
}

Reply Driver::click(uint64_t window, const std::u16string& widget) const { return act(Op::click, window, widget); }

Reply Driver::click_at(uint64_t window, const std::u16string& widget, int x, int y, uint32_t modifiers) const {
    Request q = aimed(Op::click, window, widget);
    q.has_point = true;
    q.x = x;
    q.y = y;
    q.modifiers = modifiers;
    return call(q);
}

Reply Driver::double_click(uint64_t window, const std::u16string& widget) const {
    return act(Op::double_click, window, widget);
}

Reply Driver::right_click(uint64_t window, const std::u16string& widget) const {
    return act(Op::right_click, window, widget);
}

Reply Driver::type(uint64_t window, const std::u16string& widget, const std::u16string& text) const {
    Request q = aimed(Op::type, window, widget);
    q.text = text;
    return call(q);
}

Reply Driver::keys(uint64_t window, const std::u16string& widget, const std::u16string& combinations) const {
    Request q = aimed(Op::keys, window, widget);
    q.text = combinations;
    return call(q);
}

Reply Driver::wheel(uint64_t window, const std::u16string& widget, int delta) const {
    Request q = aimed(Op::wheel, window, widget);
    q.delta = delta;
    return call(q);
}

Reply Driver::drag(uint64_t window, const std::u16string& widget, int x, int y, int end_x, int end_y) const {
    Request q = aimed(Op::drag, window, widget);
    q.has_point = true;
    q.x = x;
    q.y = y;
    q.end_x = end_x;
    q.end_y = end_y;
    return call(q);
}

Reply Driver::menu(uint64_t window, const std::vector<std::u16string>& captions) const {
    Request q;
    q.op = Op::menu;
    q.window = window;
    q.path = captions;
    return call(q);
}

std::vector<uint8_t> Driver::grab(uint64_t window, const std::u16string& widget) const {
    return act(Op::grab, window, widget).png;
}

}  // namespace ui::automation
