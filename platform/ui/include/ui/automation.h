// UI automation of the process's windows, the serving half: what assistive
// tools ask of a program on Windows (its top-level windows, a window's
// widget tree, input to a widget, a pick from a menu, a picture of a
// window), in records of plain numbers and UTF-16 strings that a relay
// carries between processes unchanged.
//
// The GUI thread serves each request between its events and messages: the
// action runs there (input as the platform would deliver it), then the
// answer waits until the program has settled (its loop idle twice over,
// also inside a nested loop that the action opened, such as a popup menu's).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace ui::automation {

constexpr uint16_t kVersion = 1;

enum class Op : uint16_t {
    windows = 1,       // the top-level windows
    tree = 2,          // the widget tree of window
    click = 3,         // left button at point (the widget's centre by default)
    double_click = 4,
    right_click = 5,
    type = 6,          // text typed into the widget (the focus widget by default)
    keys = 7,          // key combinations, "Ctrl+A, Del" (QKeySequence's portable text)
    wheel = 8,         // delta: eighths of a degree, 120 a notch; positive away from the user
    drag = 9,          // left button from point to end, in the widget's coordinates
    menu = 10,         // path: the captions from the open popup or the window's menu bar down
    grab = 11,         // a PNG of the widget
};
constexpr uint16_t kLastOp = 11;

// A widget: the window, then the first descendant (depth first) whose
// object name, else whose text, equals widget; an empty widget is the
// window itself.
struct Request {
    uint16_t version = kVersion;
    Op op = Op::windows;
    uint64_t window = 0;  // the window's handle as a number
    std::u16string widget;
    bool has_point = false;  // else the widget's centre
    int32_t x = 0, y = 0;
    int32_t end_x = 0, end_y = 0;  // drag
    int32_t delta = 0;             // wheel
    uint32_t modifiers = 0;        // Modifier bits, held during a click, wheel or drag
    std::u16string text;           // type, keys
    std::vector<std::u16string> path;  // menu
    bool operator==(const Request&) const = default;
};

enum Modifier : uint32_t { shift = 1, control = 2, alt = 4 };

enum class Status : uint32_t {
    ok = 0,
    bad_request = 1,   // a record that does not decode, an unknown op or version
    no_window = 2,
    no_widget = 3,
    no_menu_item = 4,
    not_served = 5,    // the program did not answer (ended, or not in time)
};

enum WindowFlags : uint32_t { window_visible = 1, window_enabled = 2, window_widget = 4 };

struct WindowEntry {
    uint64_t handle = 0;
    uint32_t process = 0;
    uint32_t thread = 0;
    uint32_t flags = 0;
    std::u16string class_name;
    std::u16string caption;
    bool operator==(const WindowEntry&) const = default;
};

enum NodeFlags : uint32_t {
    node_enabled = 1,
    node_visible = 2,
    node_checkable = 4,
    node_checked = 8,
    node_focused = 16,
    node_has_value = 32,
};

// One widget, depth first; geometry in the window's coordinates.
struct Node {
    uint32_t depth = 0;  // the window 0, its children 1, ...
    uint32_t flags = 0;
    int32_t x = 0, y = 0, width = 0, height = 0;
    int32_t value = 0;  // a slider's, spin box's or progress bar's
    std::u16string object_name;
    std::u16string class_name;
    std::u16string text;  // caption, button or label text, edit contents, current item
    bool operator==(const Node&) const = default;
};

struct Reply {
    uint16_t version = kVersion;
    Status status = Status::ok;
    std::u16string message;  // what failed, for a person
    std::vector<WindowEntry> windows;
    std::vector<Node> nodes;
    std::vector<uint8_t> png;
    bool operator==(const Reply&) const = default;
};

std::vector<uint8_t> encode(const Request& r);
std::vector<uint8_t> encode(const Reply& r);
// False for bytes that are not one whole record of this version.
bool decode(std::span<const uint8_t> bytes, Request* out);
bool decode(std::span<const uint8_t> bytes, Reply* out);

// Serves an encoded request and answers with an encoded reply through done.
// Call from any thread: the work runs on the GUI thread (call
// ui::application() first) and done is called there.
void serve(std::vector<uint8_t> request, std::function<void(std::vector<uint8_t>)> done);

}  // namespace ui::automation
