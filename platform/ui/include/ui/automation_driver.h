// Drives a program's windows through the automation records, one line a
// step, as a test or a tool does: every call encodes its request, has it
// served on the GUI thread and decodes the reply. Call from a thread other
// than the GUI thread when a step may open a nested loop (a popup menu, a
// modal dialog): from the GUI thread such a step returns when the loop ends.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "ui/automation.h"

namespace ui::automation {

// The steps, over any way of having a request served (in this process, or
// through simhost: ui/automation_remote.h).
class Steps {
public:
    virtual ~Steps() = default;

    // The request served; Status::not_served when no reply came in time.
    virtual Reply call(const Request& request) const = 0;

    std::vector<WindowEntry> windows() const;
    // The newest top-level window with this caption; 0 for none.
    uint64_t window(const std::u16string& caption) const;
    std::vector<Node> tree(uint64_t window) const;
    // The node of the widget with this object name; a node with an empty
    // class name when the tree has none.
    Node node(uint64_t window, const std::u16string& object_name) const;

    Reply click(uint64_t window, const std::u16string& widget) const;
    Reply click_at(uint64_t window, const std::u16string& widget, int x, int y, uint32_t modifiers = 0) const;
    Reply double_click(uint64_t window, const std::u16string& widget) const;
    Reply right_click(uint64_t window, const std::u16string& widget) const;
    Reply type(uint64_t window, const std::u16string& widget, const std::u16string& text) const;
    Reply keys(uint64_t window, const std::u16string& widget, const std::u16string& combinations) const;
    Reply wheel(uint64_t window, const std::u16string& widget, int delta) const;
    Reply drag(uint64_t window, const std::u16string& widget, int x, int y, int end_x, int end_y) const;
    Reply menu(uint64_t window, const std::vector<std::u16string>& captions) const;
    // The PNG; empty when the grab failed.
    std::vector<uint8_t> grab(uint64_t window, const std::u16string& widget = {}) const;

private:
    Reply act(Op op, uint64_t window, const std::u16string& widget) const;
};

// The steps served in this process.
class Driver : public Steps {
public:
    explicit Driver(std::chrono::milliseconds timeout = std::chrono::seconds(30)) : timeout_(timeout) {}
    Reply call(const Request& request) const override;

private:
    std::chrono::milliseconds timeout_;
};

}  // namespace ui::automation
