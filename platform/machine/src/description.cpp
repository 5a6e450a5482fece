#include "machine/description.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/text.h"

namespace machine {
namespace {

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    const char* blanks = " \t\r";
    const size_t b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    const size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

bool valid_name(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.'))
            return false;
    return true;
}

uint64_t parse_number(const IniEntry& e, const std::string& source, uint64_t max) {
    const std::string& v = e.value;
    const bool hex = v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X');
    const char* digits = v.c_str() + (hex ? 2 : 0);
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = (*digits >= '0' && *digits <= '9') || (hex && std::isxdigit(*digits))
                                     ? std::strtoull(digits, &end, hex ? 16 : 10)
                                     : 0;
    if (!end || *end != '\0' || errno == ERANGE || n > max)
        throw DescriptionError(source, e.line,
                               "'" + e.key + "' needs a number up to " + std::to_string(max) + ", not '" + v + "'");
    return n;
}

int32_t parse_signed(const IniEntry& e, const std::string& source, int32_t lo, int32_t hi) {
    const std::string& v = e.value;
    const bool neg = !v.empty() && v[0] == '-';
    const size_t start = (!v.empty() && (v[0] == '-' || v[0] == '+')) ? 1 : 0;
    IniEntry magnitude{e.key, v.substr(start), e.line};
    uint64_t n = 0;
    try {
        n = parse_number(magnitude, source, static_cast<uint64_t>(neg ? -int64_t{lo} : int64_t{hi}));
    } catch (const DescriptionError&) {
        throw DescriptionError(source, e.line,
                               "'" + e.key + "' needs a number from " + std::to_string(lo) + " to " +
                                   std::to_string(hi) + ", not '" + v + "'");
    }
    return static_cast<int32_t>(neg ? -static_cast<int64_t>(n) : static_cast<int64_t>(n));
}

void reject_unknown_keys(const IniSection& s, const std::string& source,
                         std::initializer_list<std::string_view> known) {
    for (const IniEntry& e : s.entries) {
        bool ok = false;
        for (std::string_view k : known) ok = ok || iequal(e.key, k);
        if (!ok) throw DescriptionError(source, e.line, "unknown key '" + e.key + "' in [" + s.name + "]");
    }
}

const IniSection* single_section(const IniDocument& doc, std::string_view name) {
    auto all = doc.sections(name);
    if (all.size() > 1)
        throw DescriptionError(doc.source(), all[1]->line, "section [" + std::string(name) + "] given twice");
    return all.empty() ? nullptr : all[0];
}

}  // namespace

DescriptionError::DescriptionError(const std::string& source, int line, const std::string& message)
    : std::runtime_error(source + ":" + std::to_string(line) + ": " + message), line_(line) {}

std::vector<const IniEntry*> IniSection::all(std::string_view key) const {
    std::vector<const IniEntry*> out;
    for (const IniEntry& e : entries)
        if (iequal(e.key, key)) out.push_back(&e);
    return out;
}

const IniEntry* IniSection::find(std::string_view key, const std::string& source) const {
    auto found = all(key);
    if (found.size() > 1)
        throw DescriptionError(source, found[1]->line, "'" + found[1]->key + "' given twice in [" + name + "]");
    return found.empty() ? nullptr : found[0];
}

IniDocument IniDocument::parse(std::string_view text, const std::string& source) {
    IniDocument doc;
    doc.source_ = source;
    int line_no = 0;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view raw = text.substr(pos, nl - pos);
        pos = nl + 1;
        ++line_no;
        if (line_no == 1 && raw.substr(0, 3) == "\xEF\xBB\xBF") raw.remove_prefix(3);
        const std::string_view line = trim(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            if (line.back() != ']') throw DescriptionError(source, line_no, "expected ']' to close the section name");
            const std::string_view name = trim(line.substr(1, line.size() - 2));
            if (!valid_name(name)) throw DescriptionError(source, line_no, "bad section name '" + std::string(name) + "'");
            doc.sections_.push_back(IniSection{std::string(name), line_no, {}});
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) throw DescriptionError(source, line_no, "expected 'key = value'");
        const std::string_view key = trim(line.substr(0, eq));
        std::string_view value = trim(line.substr(eq + 1));
        if (!valid_name(key)) throw DescriptionError(source, line_no, "bad key '" + std::string(key) + "'");
        if (!value.empty() && value[0] == '"') {
            if (value.size() < 2 || value.back() != '"')
                throw DescriptionError(source, line_no, "unterminated quoted value");
            value = value.substr(1, value.size() - 2);
        }
        if (doc.sections_.empty())
            throw DescriptionError(source, line_no, "entry '" + std::string(key) + "' before the first [section]");
        doc.sections_.back().entries.push_back(IniEntry{std::string(key), std::string(value), line_no});
    }
    return doc;
}

std::vector<const IniSection*> IniDocument::sections(std::string_view name) const {
    std::vector<const IniSection*> out;
    for (const IniSection& s : sections_)
        if (iequal(s.name, name)) out.push_back(&s);
    return out;
}

Description Description::parse(std::string_view text, const std::string& source) {
    Description d;
    d.document = IniDocument::parse(text, source);
    if (const IniSection* w = single_section(d.document, "windows")) {
        reject_unknown_keys(*w, source,
                            {"major", "minor", "build", "platform_id", "product_type", "service_pack_major",
                             "service_pack_minor", "suite_mask", "csd_version"});
        WindowsVersion& v = d.windows;
        auto num = [&](const char* key, auto& field, uint64_t max) {
            if (const IniEntry* e = w->find(key, source))
                field = static_cast<std::remove_reference_t<decltype(field)>>(parse_number(*e, source, max));
        };
        num("major", v.major, 0xFFFFFFFFu);
        num("minor", v.minor, 0xFFFFFFFFu);
        num("build", v.build, 0xFFFFFFFFu);
        num("platform_id", v.platform_id, 0xFFFFFFFFu);
        num("product_type", v.product_type, 0xFF);
        num("service_pack_major", v.service_pack_major, 0xFFFF);
        num("service_pack_minor", v.service_pack_minor, 0xFFFF);
        num("suite_mask", v.suite_mask, 0xFFFF);
        if (const IniEntry* e = w->find("csd_version", source)) {
            v.csd_version = base::to_u16(e->value);
            if (v.csd_version.size() > 127)
                throw DescriptionError(source, e->line, "'csd_version' is longer than 127 characters");
        }
    }
    if (const IniSection* t = single_section(d.document, "time")) {
        reject_unknown_keys(*t, source, {"utc_offset_minutes"});
        if (const IniEntry* e = t->find("utc_offset_minutes", source))
            d.utc_offset_minutes = parse_signed(*e, source, -14 * 60, 14 * 60);
    }
    if (const IniSection* h = single_section(d.document, "host")) {
        reject_unknown_keys(*h, source, {"callback_timeout_ms", "send_timeout_ms"});
        if (const IniEntry* e = h->find("callback_timeout_ms", source))
            d.host.callback_timeout_ms = static_cast<uint32_t>(parse_number(*e, source, 3'600'000));
        if (const IniEntry* e = h->find("send_timeout_ms", source))
            d.host.send_timeout_ms = static_cast<uint32_t>(parse_number(*e, source, 3'600'000));
    }
    for (const IniSection* c : d.document.sections("card")) {
        reject_unknown_keys(*c, source,
                            {"slot", "model", "device", "vendor", "revision", "inputs", "record", "record_outputs", "word",
                             "aes1", "aes2", "aes3", "aes4", "tdm", "oscillator_ppm", "sync_bus", "midi_loopback",
                             "flash_erase_us", "flash_program_us", "interrupts", "flash_image"});
        CardEntry e;
        e.line = c->line;
        const IniEntry* slot = c->find("slot", source);
        if (!slot) throw DescriptionError(source, c->line, "[card] needs 'slot'");
        e.slot = static_cast<uint32_t>(parse_number(*slot, source, 15));
        for (const CardEntry& other : d.cards)
            if (other.slot == e.slot)
                throw DescriptionError(source, slot->line, "slot " + std::to_string(e.slot) + " holds two cards");
        if (const IniEntry* m = c->find("model", source)) {
            IniEntry hex = *m;
            if (hex.value.size() < 2 || (hex.value[1] != 'x' && hex.value[1] != 'X')) hex.value = "0x" + hex.value;
            e.model = static_cast<uint16_t>(parse_number(hex, source, 0xFFFF));
        }
        if (const IniEntry* v = c->find("device", source)) e.device = static_cast<uint16_t>(parse_number(*v, source, 0xFFFF));
        if (e.model && e.device) throw DescriptionError(source, c->line, "[card] takes 'model' or 'device', not both");
        if (!e.model && !e.device) throw DescriptionError(source, c->line, "[card] needs 'model' or 'device'");
        if (const IniEntry* v = c->find("vendor", source)) e.vendor = static_cast<uint16_t>(parse_number(*v, source, 0xFFFF));
        if (const IniEntry* v = c->find("revision", source))
            e.revision = static_cast<uint8_t>(parse_number(*v, source, 0xFF));
        if (const IniEntry* v = c->find("inputs", source)) {
            e.inputs = v->value;
            e.inputs_line = v->line;
        }
        if (const IniEntry* v = c->find("record", source)) {
            if (v->value.empty()) throw DescriptionError(source, v->line, "'record' needs a file name");
            e.record = v->value;
        }
        if (const IniEntry* v = c->find("record_outputs", source)) {
            e.record_outputs = static_cast<uint32_t>(parse_number(*v, source, 512));
            if (!e.record_outputs) throw DescriptionError(source, v->line, "'record_outputs' must be 1 or more");
        }
        for (const char* key : {"word", "aes1", "aes2", "aes3", "aes4", "tdm", "oscillator_ppm", "sync_bus", "midi_loopback",
                                "flash_erase_us", "flash_program_us", "interrupts", "flash_image"})
            if (const IniEntry* v = c->find(key, source)) {
                IniEntry named = *v;
                named.key = key;
                e.clocks.push_back(named);
            }
        d.cards.push_back(e);
    }
    return d;
}

Description Description::load(const std::filesystem::path& root) {
    const std::filesystem::path path = root / kDescriptionFileName;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return Description{};
    std::ifstream in(path, std::ios::binary);
    if (!in) throw DescriptionError(path.string(), 0, "cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str(), path.string());
}

namespace {
Description& current() {
    static Description* d = new Description;
    return *d;
}
std::atomic<bool> described{false};
}  // namespace

const Description& description() { return current(); }
void set_description(Description d) {
    current() = std::move(d);
    described = true;
}
bool description_set() { return described; }

}  // namespace machine
