// The steps of a driver: each builds its request and has it served.
#include "ui/automation_driver.h"

namespace ui::automation {
namespace {

// A request of the operation at a widget of a window.
Request aimed(Op op, uint64_t window, const std::u16string& widget) {
    Request q;
    q.op = op;
    q.window = window;
    q.widget = widget;
    return q;
}

}  // namespace

std::vector<WindowEntry> Steps::windows() const {
    Request q;
    q.op = Op::windows;
    return call(q).windows;
}

uint64_t Steps::window(const std::u16string& caption) const {
    const std::vector<WindowEntry> all = windows();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (it->caption == caption) return it->handle;
    return 0;
}

std::vector<Node> Steps::tree(uint64_t window) const { return act(Op::tree, window, {}).nodes; }

Node Steps::node(uint64_t window, const std::u16string& object_name) const {
    for (const Node& n : tree(window))
        if (n.object_name == object_name) return n;
    return {};
}

Reply Steps::act(Op op, uint64_t window, const std::u16string& widget) const {
    return call(aimed(op, window, widget));
}

Reply Steps::click(uint64_t window, const std::u16string& widget) const { return act(Op::click, window, widget); }

Reply Steps::click_at(uint64_t window, const std::u16string& widget, int x, int y, uint32_t modifiers) const {
    Request q = aimed(Op::click, window, widget);
    q.has_point = true;
    q.x = x;
    q.y = y;
    q.modifiers = modifiers;
    return call(q);
}

Reply Steps::double_click(uint64_t window, const std::u16string& widget) const {
    return act(Op::double_click, window, widget);
}

Reply Steps::right_click(uint64_t window, const std::u16string& widget) const {
    return act(Op::right_click, window, widget);
}

Reply Steps::type(uint64_t window, const std::u16string& widget, const std::u16string& text) const {
    Request q = aimed(Op::type, window, widget);
    q.text = text;
    return call(q);
}

Reply Steps::keys(uint64_t window, const std::u16string& widget, const std::u16string& combinations) const {
    Request q = aimed(Op::keys, window, widget);
    q.text = combinations;
    return call(q);
}

Reply Steps::wheel(uint64_t window, const std::u16string& widget, int delta) const {
    Request q = aimed(Op::wheel, window, widget);
    q.delta = delta;
    return call(q);
}

Reply Steps::drag(uint64_t window, const std::u16string& widget, int x, int y, int end_x, int end_y) const {
    Request q = aimed(Op::drag, window, widget);
    q.has_point = true;
    q.x = x;
    q.y = y;
    q.end_x = end_x;
    q.end_y = end_y;
    return call(q);
}

Reply Steps::menu(uint64_t window, const std::vector<std::u16string>& captions) const {
    Request q;
    q.op = Op::menu;
    q.window = window;
    q.path = captions;
    return call(q);
}

std::vector<uint8_t> Steps::grab(uint64_t window, const std::u16string& widget) const {
    return act(Op::grab, window, widget).png;
}

}  // namespace ui::automation
