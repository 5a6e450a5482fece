// The records' bytes: little-endian numbers; a string is its length in
// UTF-16 units (32 bits) and its units; a list is its count (32 bits) and
// its items. A record starts with its magic and version and ends with its
// last field: bytes left over make it invalid.
#include <cstddef>

#include "ui/automation.h"

namespace ui::automation {
namespace {

constexpr uint32_t kRequestMagic = 0x51415A58;  // "XZAQ"
constexpr uint32_t kReplyMagic = 0x52415A58;    // "XZAR"
constexpr uint32_t kMaxString = 1u << 16;       // units
constexpr uint32_t kMaxPath = 64;
constexpr uint32_t kMaxItems = 1u << 16;
constexpr uint32_t kMaxPng = 64u << 20;

class Writer {
public:
    template <class T>
    void num(T v) {
        for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
    }
    void str(const std::u16string& s) {
        num(static_cast<uint32_t>(s.size()));
        for (char16_t c : s) num(static_cast<uint16_t>(c));
    }
    std::vector<uint8_t> out;
};

class Reader {
public:
    explicit Reader(std::span<const uint8_t> b) : bytes(b) {}
    template <class T>
    bool num(T* v) {
        if (bytes.size() - pos < sizeof(T)) return false;
        uint64_t x = 0;
        for (size_t i = 0; i < sizeof(T); ++i) x |= static_cast<uint64_t>(bytes[pos + i]) << (8 * i);
        pos += sizeof(T);
        *v = static_cast<T>(x);
        return true;
    }
    bool str(std::u16string* s) {
        uint32_t n = 0;
        if (!num(&n) || n > kMaxString || (bytes.size() - pos) / 2 < n) return false;
        s->resize(n);
        for (uint32_t i = 0; i < n; ++i) {
            uint16_t c = 0;
            num(&c);
            (*s)[i] = static_cast<char16_t>(c);
        }
        return true;
    }
    bool count(uint32_t* n, uint32_t max) { return num(n) && *n <= max; }
    bool raw(std::vector<uint8_t>* v, uint32_t n) {
        if (bytes.size() - pos < n) return false;
        v->assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
        return true;
    }
    bool done() const { return pos == bytes.size(); }

private:
    std::span<const uint8_t> bytes;
    size_t pos = 0;
};

}  // namespace

std::vector<uint8_t> encode(const Request& r) {
    Writer w;
    w.num(kRequestMagic);
    w.num(r.version);
    w.num(static_cast<uint16_t>(r.op));
    w.num(r.window);
    w.str(r.widget);
    w.num(static_cast<uint8_t>(r.has_point));
    w.num(r.x);
    w.num(r.y);
    w.num(r.end_x);
    w.num(r.end_y);
    w.num(r.delta);
    w.num(r.modifiers);
    w.str(r.text);
    w.num(static_cast<uint32_t>(r.path.size()));
    for (const auto& p : r.path) w.str(p);
    return std::move(w.out);
}

bool decode(std::span<const uint8_t> bytes, Request* out) {
    Reader rd(bytes);
    Request r;
    uint32_t magic = 0;
    uint16_t op = 0;
    uint8_t has_point = 0;
    uint32_t n = 0;
    if (!rd.num(&magic) || magic != kRequestMagic || !rd.num(&r.version) || r.version != kVersion) return false;
    if (!rd.num(&op) || op == 0 || op > kLastOp) return false;
    r.op = static_cast<Op>(op);
    if (!rd.num(&r.window) || !rd.str(&r.widget) || !rd.num(&has_point) || has_point > 1) return false;
    r.has_point = has_point != 0;
    if (!rd.num(&r.x) || !rd.num(&r.y) || !rd.num(&r.end_x) || !rd.num(&r.end_y) || !rd.num(&r.delta) ||
        !rd.num(&r.modifiers) || (r.modifiers & ~uint32_t{shift | control | alt}) || !rd.str(&r.text) ||
        !rd.count(&n, kMaxPath))
        return false;
    r.path.resize(n);
    for (auto& p : r.path)
        if (!rd.str(&p)) return false;
    if (!rd.done()) return false;
    *out = std::move(r);
    return true;
}

std::vector<uint8_t> encode(const Reply& r) {
    Writer w;
    w.num(kReplyMagic);
    w.num(r.version);
    w.num(static_cast<uint32_t>(r.status));
    w.str(r.message);
    w.num(static_cast<uint32_t>(r.windows.size()));
    for (const auto& e : r.windows) {
        w.num(e.handle);
        w.num(e.process);
        w.num(e.thread);
        w.num(e.flags);
        w.str(e.class_name);
        w.str(e.caption);
    }
    w.num(static_cast<uint32_t>(r.nodes.size()));
    for (const auto& nd : r.nodes) {
        w.num(nd.depth);
        w.num(nd.flags);
        w.num(nd.x);
        w.num(nd.y);
        w.num(nd.width);
        w.num(nd.height);
        w.num(nd.value);
        w.str(nd.object_name);
        w.str(nd.class_name);
        w.str(nd.text);
    }
    w.num(static_cast<uint32_t>(r.png.size()));
    w.out.insert(w.out.end(), r.png.begin(), r.png.end());
    return std::move(w.out);
}

bool decode(std::span<const uint8_t> bytes, Reply* out) {
    Reader rd(bytes);
    Reply r;
    uint32_t magic = 0, status = 0, n = 0;
    if (!rd.num(&magic) || magic != kReplyMagic || !rd.num(&r.version) || r.version != kVersion) return false;
    if (!rd.num(&status) || status > static_cast<uint32_t>(Status::not_served) || !rd.str(&r.message)) return false;
    r.status = static_cast<Status>(status);
    if (!rd.count(&n, kMaxItems)) return false;
    for (uint32_t i = 0; i < n; ++i) {
        WindowEntry e;
        if (!rd.num(&e.handle) || !rd.num(&e.process) || !rd.num(&e.thread) || !rd.num(&e.flags) ||
            !rd.str(&e.class_name) || !rd.str(&e.caption))
            return false;
        r.windows.push_back(std::move(e));
    }
    if (!rd.count(&n, kMaxItems)) return false;
    for (uint32_t i = 0; i < n; ++i) {
        Node nd;
        if (!rd.num(&nd.depth) || !rd.num(&nd.flags) || !rd.num(&nd.x) || !rd.num(&nd.y) || !rd.num(&nd.width) ||
            !rd.num(&nd.height) || !rd.num(&nd.value) || !rd.str(&nd.object_name) || !rd.str(&nd.class_name) ||
            !rd.str(&nd.text))
            return false;
        r.nodes.push_back(std::move(nd));
    }
    if (!rd.count(&n, kMaxPng) || !rd.raw(&r.png, n) || !rd.done()) return false;
    *out = std::move(r);
    return true;
}

}  // namespace ui::automation
