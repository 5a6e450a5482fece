/*
 * Turns simctl's window commands into requests on a remote UI automation driver and prints or
 * saves what comes back. window_command parses the arguments into one request, connects, has
 * resolve turn the WINDOW argument into a handle, sends the request and reports the reply.
 * Arguments are checked before connecting, so a usage error is reported even when no simhost
 * answers. The driver made in window_command carries both the lookup and the command itself, and
 * must be connected before either.
 */
#include "automation_commands.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "base/text.h"
#include "ui/automation_remote.h"

namespace simctl {
namespace {

namespace ua = ui::automation;

// A name added here is routed to window_command, so it needs a branch there too: the branches set
// q.op and make sure pos[0] exists.
constexpr const char* kCommands[] = {"windows", "tree", "click", "type", "keys", "wheel", "drag", "menu", "grab"};

int usage() {
    std::fprintf(stderr, "usage: %s", window_usage());
    return 2;
}

std::string u8(const std::u16string& s) { return base::to_utf8(s); }

// "X,Y": two whole numbers, either sign.
bool point(const std::string& text, int* x, int* y) {
    const size_t comma = text.find(',');
    if (comma == std::string::npos) return false;
    char* end = nullptr;
    const std::string a = text.substr(0, comma), b = text.substr(comma + 1);
    // Seven characters at most, sign included, keep the value between -999999 and 9999999, so the
    // casts to int below cannot overflow.
    if (a.empty() || b.empty() || a.size() > 7 || b.size() > 7) return false;
    const long vx = std::strtol(a.c_str(), &end, 10);
    // Parsing must stop at the terminator. "1,2,3" splits into "1" and "2,3", and the second part
    // fails here because strtol stops at its comma.
    if (*end) return false;
    const long vy = std::strtol(b.c_str(), &end, 10);
    if (*end) return false;
    *x = static_cast<int>(vx);
    *y = static_cast<int>(vy);
    return true;
}

bool whole(const std::string& text, int* out) {
    if (text.empty() || text.size() > 7) return false;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (*end) return false;
    *out = static_cast<int>(v);
    return true;
}

// A failed reply: its message, and the exit code.
int failed(const std::string& cmd, const ua::Reply& r) {
    std::fprintf(stderr, "simctl: %s: %s\n", cmd.c_str(), u8(r.message.empty() ? u"failed" : r.message).c_str());
    return 1;
}

// WINDOW: "0x" and a handle in hex, or the class or caption of exactly one
// window. 0 with the exit code in *code when it names none.
uint64_t resolve(const ua::RemoteDriver& d, const std::string& name, int* code) {
    if (name.size() > 2 && name[0] == '0' && (name[1] == 'x' || name[1] == 'X')) {
        char* end = nullptr;
        const unsigned long long v = std::strtoull(name.c_str() + 2, &end, 16);
        // Zero or trailing non-hex characters do not count as a handle; such a name, say "0xyz",
        // goes on to the class and caption lookup. A handle that parses is returned without asking
        // whether the window exists.
        if (!*end && v) return v;
    }
    ua::Request q;
    q.op = ua::Op::windows;
    const ua::Reply r = d.call(q);
    if (r.status != ua::Status::ok) {
        *code = failed("windows", r);
        return 0;
    }
    const std::u16string want = base::to_u16(name);
    std::vector<uint64_t> found;
    // The comparison is exact and case-sensitive, and a window whose class and caption both match
    // is counted once.
    for (const auto& w : r.windows)
        if (w.class_name == want || w.caption == want) found.push_back(w.handle);
    if (found.size() == 1) return found[0];
    if (found.empty())
        std::fprintf(stderr, "simctl: no window has the class or caption '%s'\n", name.c_str());
    else
        std::fprintf(stderr, "simctl: '%s' names %zu windows; give a handle\n", name.c_str(), found.size());
    *code = 1;
    return 0;
}

void print_windows(const std::vector<ua::WindowEntry>& windows) {
    for (const auto& w : windows)
        std::printf("0x%llx pid %u \"%s\" \"%s\"%s%s\n", static_cast<unsigned long long>(w.handle), w.process,
                    u8(w.class_name).c_str(), u8(w.caption).c_str(), (w.flags & ua::window_visible) ? "" : " hidden",
                    (w.flags & ua::window_widget) && !(w.flags & ua::window_enabled) ? " disabled" : "");
}

void print_tree(const std::vector<ua::Node>& nodes) {
    for (const auto& n : nodes) {
        // The empty string padded to twice the depth makes the indentation: a node at depth 3
        // starts after 6 spaces.
        std::printf("%*s%s", static_cast<int>(n.depth * 2), "", u8(n.class_name).c_str());
        if (!n.object_name.empty()) std::printf(" %s", u8(n.object_name).c_str());
        if (!n.text.empty()) std::printf(" \"%s\"", u8(n.text).c_str());
        std::printf(" [%d,%d %dx%d]", n.x, n.y, n.width, n.height);
        if (n.flags & ua::node_has_value) std::printf(" value=%d", n.value);
        if (n.flags & ua::node_checkable) std::printf((n.flags & ua::node_checked) ? " checked" : " unchecked");
        if (!(n.flags & ua::node_enabled)) std::printf(" disabled");
        if (!(n.flags & ua::node_visible)) std::printf(" hidden");
        if (n.flags & ua::node_focused) std::printf(" focused");
        std::printf("\n");
    }
}

}  // namespace

bool is_window_command(const std::string& cmd) {
    for (const char* c : kCommands)
        if (cmd == c) return true;
    return false;
}

// Begins without "usage: " because both callers print that prefix; the later lines are indented by
// its seven characters to line up.
const char* window_usage() {
    return "simctl windows | tree WINDOW\n"
           "       simctl click WINDOW [WIDGET] [--right|--double] [--at X,Y]\n"
           "       simctl type WINDOW [WIDGET] TEXT | keys WINDOW KEYS | wheel WINDOW [WIDGET] DELTA\n"
           "       simctl drag WINDOW [WIDGET] X,Y X,Y | menu WINDOW CAPTION... | grab WINDOW [WIDGET] FILE\n"
           "       (WINDOW: 0x and a handle in hex, or a class or caption that names one window)\n";
}

int window_command(int argc, char** argv) {
    const std::string cmd = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    ua::RemoteDriver d;
    auto reached = [&d] {
        if (d.connect()) return true;
        std::fprintf(stderr, "simctl: the machine's simhost does not answer\n");
        return false;
    };
    if (cmd == "windows") {
        if (!args.empty()) return usage();
        if (!reached()) return 2;
        ua::Request q;
        q.op = ua::Op::windows;
        const ua::Reply r = d.call(q);
        if (r.status != ua::Status::ok) return failed(cmd, r);
        print_windows(r.windows);
        return 0;
    }
    if (args.empty()) return usage();
    ua::Request q;
    // Options (click's) out of the positional arguments.
    std::vector<std::string> pos;
    // For commands other than click this is a placeholder that the branches below replace. Click's
    // operation is settled in the loop, where the last of --right and --double wins.
    q.op = cmd == "click" ? ua::Op::click : ua::Op::windows;
    for (size_t i = 0; i < args.size(); ++i) {
        // Options are recognised for click alone, so type can send a text such as "--right"
        // literally.
        if (cmd == "click" && args[i] == "--right") {
            q.op = ua::Op::right_click;
        } else if (cmd == "click" && args[i] == "--double") {
            q.op = ua::Op::double_click;
        } else if (cmd == "click" && args[i] == "--at") {
            // Steps onto the option's value; the bounds test comes first so that a trailing --at
            // never reads past the end.
            if (++i == args.size() || !point(args[i], &q.x, &q.y)) return usage();
            q.has_point = true;
        } else {
            pos.push_back(args[i]);
        }
    }
    // With rest = 2 for drag, three positionals mean no widget and q.widget stays empty; four make
    // pos[1] the widget. Success also guarantees the trailing arguments that pos.back() reads.
    auto widget_then = [&](size_t rest) -> bool {  // [WIDGET] and rest arguments after WINDOW
        if (pos.size() == 1 + rest) return true;
        if (pos.size() != 2 + rest) return false;
        q.widget = base::to_u16(pos[1]);
        return true;
    };
    std::string file;
    if (cmd == "tree") {
        if (pos.size() != 1) return usage();
        q.op = ua::Op::tree;
    } else if (cmd == "click") {
        if (!widget_then(0)) return usage();
    } else if (cmd == "type") {
        if (!widget_then(1)) return usage();
        q.op = ua::Op::type;
        q.text = base::to_u16(pos.back());
    } else if (cmd == "keys") {
        if (pos.size() != 2) return usage();
        q.op = ua::Op::keys;
        q.text = base::to_u16(pos[1]);
    } else if (cmd == "wheel") {
        if (!widget_then(1) || !whole(pos.back(), &q.delta)) return usage();
        q.op = ua::Op::wheel;
    } else if (cmd == "drag") {
        if (!widget_then(2) || !point(pos[pos.size() - 2], &q.x, &q.y) || !point(pos.back(), &q.end_x, &q.end_y))
            return usage();
        q.op = ua::Op::drag;
        q.has_point = true;
    } else if (cmd == "menu") {
        if (pos.size() < 2) return usage();
        q.op = ua::Op::menu;
        // The captions keep their command-line order in the path.
        for (size_t i = 1; i < pos.size(); ++i) q.path.push_back(base::to_u16(pos[i]));
    } else if (cmd == "grab") {
        if (!widget_then(1)) return usage();
        q.op = ua::Op::grab;
        file = pos.back();
    }
    if (!reached()) return 2;
    int code = 0;
    q.window = resolve(d, pos[0], &code);
    // resolve has already printed the reason and set the exit code.
    if (!q.window) return code;
    const ua::Reply r = d.call(q);
    if (r.status != ua::Status::ok) return failed(cmd, r);
    if (cmd == "tree") print_tree(r.nodes);
    if (cmd == "grab") {
        // Opened after the reply succeeded, so a failed grab leaves an existing file untouched.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(r.png.data()), static_cast<std::streamsize>(r.png.size()));
        // Flushing here brings out buffered write errors while they can still be reported; a
        // failed open is caught by the same test.
        if (!out.flush()) {
            std::fprintf(stderr, "simctl: grab: cannot write '%s'\n", file.c_str());
            return 2;
        }
    }
    return 0;
}

}  // namespace simctl
