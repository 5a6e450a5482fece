/*
 * Parses a driver package's INF into plain structures and refuses it with InfError at the first
 * thing that does not fit. read_inf gives the package's identity, models and file list;
 * read_install takes one install section and gives its registry additions, file copies, services
 * and components. Each call builds a Reader of its own, which looks up sections and expands
 * %tokens%. Comma-separated lines go through split_fields before their tokens are expanded, so a
 * comma inside a string makes no new field. read_inf also runs read_install for the first model,
 * so a fault there already refuses the package.
 */
#include "inf_package.h"

#include <algorithm>
#include <cwctype>
#include <filesystem>

#include "base/text.h"
#include "setup/DvIniFiles.h"
#include "rtl/SysUtils.h"

namespace pnputil {

namespace {

std::u16string u16(const std::wstring& w) { return base::to_u16(w); }
std::wstring wide(std::u16string_view s) { return base::to_wide(s); }

std::u16string trim(std::u16string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == u' ' || s[a] == u'\t')) ++a;
    while (b > a && (s[b - 1] == u' ' || s[b - 1] == u'\t')) --b;
    return std::u16string(s.substr(a, b - a));
}

std::u16string lower(std::u16string s) {
    for (auto& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return s;
}

// Text in double quotes with a doubled quote read as one; other text as it is.
std::u16string unquote(std::u16string_view s) {
    std::u16string out;
    bool quoted = false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == u'"') {
            // A doubled quote stands for one just inside quotes: "a""b" gives a"b. Outside, the
            // first of two opens and the second closes, which gives nothing.
            if (quoted && i + 1 < s.size() && s[i + 1] == u'"') {
                out.push_back(u'"');
                ++i;
            } else {
                quoted = !quoted;
            }
            continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

bool is_guid(std::u16string_view s) {
    if (s.size() != 38 || s.front() != u'{' || s.back() != u'}') return false;
    for (size_t i = 1; i < 37; ++i) {
        if (i == 9 || i == 14 || i == 19 || i == 24) {
            if (s[i] != u'-') return false;
        } else if (!std::iswxdigit(static_cast<wint_t>(s[i]))) {
            return false;
        }
    }
    return true;
}

unsigned number(std::u16string_view text, const char* what) {
    const std::string t = base::to_utf8(trim(text));
    try {
        size_t used = 0;
        const unsigned long v = std::stoul(t, &used, 0);
        // unsigned long may have 64 bits, so the range is checked before the cast; there -1 wraps
        // to a huge value and is refused too.
        if (used == t.size() && v <= 0xFFFFFFFFul) return static_cast<unsigned>(v);
    } catch (const std::exception&) {
    }
    throw InfError(std::string("bad ") + what + " '" + t + "'");
}

// Longer values are refused (strings that refer to each other could grow
// without bound).
constexpr size_t kMaxValue = 4096;

// Gives the parsing functions their view of one INF. lines, entries and sections expand nothing,
// so their callers split and resolve the text; value returns it unquoted and expanded.
class Reader {
public:
    // The store folder serves %13% alone; left empty, as read_inf leaves it, that token is
    // refused.
    Reader(const std::string& host_path, std::u16string store_folder = {})
        : ini_(base::to_wide(host_path)), store_folder_(std::move(store_folder)) {
        rtl::TStringList sections;
        ini_.ReadSections(sections);
        if (sections.empty()) throw InfError("not an INF file (no sections)");
    }

    bool has(const std::u16string& section) { return ini_.SectionExists(wide(section)); }

    // A value with its %strings% and %dirids% put in.
    std::u16string value(const std::u16string& section, const std::u16string& key) {
        // A missing key reads as empty and raises nothing, so callers check the values they cannot
        // do without.
        return resolve(unquote(u16(ini_.ReadString(wide(section), wide(key), L""))));
    }

    std::vector<std::u16string> lines(const std::u16string& section) {
        rtl::TStringList pairs;
        ini_.ReadSectionPairs(wide(section), pairs);
        std::vector<std::u16string> out;
        for (const auto& p : pairs) out.push_back(u16(p));
        return out;
    }

    std::vector<std::pair<std::u16string, std::u16string>> entries(const std::u16string& section) {
        rtl::TStringList names, values;
        ini_.ReadSectionNames(wide(section), names);
        ini_.ReadSectionValues(wide(section), values);
        std::vector<std::pair<std::u16string, std::u16string>> out;
        for (size_t i = 0; i < names.size(); ++i)
            out.emplace_back(trim(u16(names[i])), i < values.size() ? trim(u16(values[i])) : std::u16string());
        return out;
    }

    std::vector<std::u16string> sections() {
        rtl::TStringList s;
        ini_.ReadSections(s);
        std::vector<std::u16string> out;
        for (const auto& x : s) out.push_back(u16(x));
        return out;
    }

    std::u16string resolve(std::u16string_view text, int depth = 0) {
        std::u16string out;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] != u'%') {
                out.push_back(text[i]);
                continue;
            }
            const size_t end = text.find(u'%', i + 1);
            if (end == std::u16string_view::npos) throw InfError("unclosed %token% in '" + base::to_utf8(text) + "'");
            const std::u16string token(text.substr(i + 1, end - i - 1));
            i = end;
            if (token.empty()) {
                out.push_back(u'%');
                continue;
            }
            // A token of digits is a directory id, so a string with such a name in [Strings] is
            // out of reach.
            if (std::all_of(token.begin(), token.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; })) {
                out += dirid(token);
                continue;
            }
            // The default is a control character that marks an absent string, so one that is
            // present but empty can be told from it.
            const std::wstring v = ini_.ReadString(L"Strings", wide(token), L"\x1F");
            if (v == L"\x1F") throw InfError("no string for %" + base::to_utf8(token) + "%");
            // Ends loops such as A = %A%: the calls go down to depth 5, and the next token found
            // there throws.
            if (depth > 4) throw InfError("strings refer to each other");
            out += resolve(unquote(u16(v)), depth + 1);
            // Depth alone is no limit on size: ten references on each of five levels would already
            // make 100,000 pieces.
            if (out.size() > kMaxValue) throw InfError("a value longer than any the package may hold");
        }
        return out;
    }

private:
    std::u16string dirid(const std::u16string& id) {
        if (id == u"10") return u"C:\\Windows";
        if (id == u"11") return u"C:\\Windows\\System32";
        if (id == u"12") return u"C:\\Windows\\System32\\drivers";
        if (id == u"13" && !store_folder_.empty()) return store_folder_;
        if (id == u"16422") return u"C:\\Program Files";
        throw InfError("unknown directory id %" + base::to_utf8(id) + "%");
    }

    TDvMemIniFile ini_;
    std::u16string store_folder_;
};

// A file name of the package: no folder, no drive, not "." or "..".
bool plain_file_name(std::u16string_view name) {
    // Names that pass can be joined to a folder without leaving it. Wildcards, quotes and
    // characters below 0x20 fail as well.
    return !name.empty() && name.size() <= 255 && name.find_first_of(u"\\/:*?\"<>|") == std::u16string_view::npos &&
           name != u"." && name != u".." &&
           std::all_of(name.begin(), name.end(), [](char16_t c) { return c >= 0x20; });
}

// The first section named like name (letter case ignored), or empty.
std::u16string find_section(Reader& r, const std::u16string& name) {
    for (const auto& s : r.sections())
        if (base::iequals(s, name)) return s;
    return {};
}

// The decorated install section for amd64 Windows: name.NTamd64, name.NT, name.
std::u16string install_section(Reader& r, const std::u16string& name, const std::u16string& suffix) {
    // Goes from the most to the least specific and takes the first hit; sections are not merged.
    // The suffix follows the decoration, so Foo with .Services looks for Foo.NTamd64.Services,
    // Foo.NT.Services and Foo.Services.
    for (const char16_t* deco : {u".NTamd64", u".NT", u""}) {
        const std::u16string s = find_section(r, name + deco + suffix);
        if (!s.empty()) return s;
    }
    return {};
}

}  // namespace

// Splits at commas outside quotes: a,"b,c",d gives a, then b,c, then d. The result has at least
// one field, because an empty line yields one empty field.
std::vector<std::u16string> split_fields(std::u16string_view line) {
    std::vector<std::u16string> out;
    std::u16string field;
    bool quoted = false;
    for (size_t i = 0; i <= line.size(); ++i) {
        // The loop runs one past the end so that the last field is stored too. Trimming comes
        // before unquoting, so blanks inside quotes survive.
        if (i == line.size() || (line[i] == u',' && !quoted)) {
            out.push_back(unquote(trim(field)));
            field.clear();
            continue;
        }
        // The quote stays in the field for unquote to judge. A doubled quote flips the state twice
        // and leaves it as it was.
        if (line[i] == u'"') quoted = !quoted;
        field.push_back(line[i]);
    }
    return out;
}

InfPackage read_inf(const std::string& host_path, unsigned build) {
    Reader r(host_path);
    InfPackage p;
    auto& pkg = p.package;
    pkg.original = base::to_u16(std::filesystem::path(host_path).filename().string());
    const std::u16string sig = lower(r.value(u"Version", u"Signature"));
    if (sig != u"$windows nt$" && sig != u"$chicago$") throw InfError("no Windows signature in [Version]");
    pkg.class_name = r.value(u"Version", u"Class");
    // Lowered because class GUIDs are compared with ==, below and when packages are matched.
    pkg.class_guid = lower(r.value(u"Version", u"ClassGuid"));
    if (!is_guid(pkg.class_guid)) throw InfError("no class GUID in [Version]");
    pkg.provider = r.value(u"Version", u"Provider");
    if (pkg.provider.empty()) throw InfError("no provider in [Version]");
    const std::u16string ver = r.value(u"Version", u"DriverVer");
    const size_t comma = ver.find(u',');
    if (comma == std::u16string::npos) throw InfError("DriverVer is not 'date,version'");
    // Date and version end up one blank apart however the INF spaces its comma; same_package
    // compares this text exactly.
    pkg.version = trim(ver.substr(0, comma)) + u" " + trim(ver.substr(comma + 1));
    if (pkg.class_guid == store::kExtensionClass) {
        pkg.extension_id = lower(r.value(u"Version", u"ExtensionId"));
        if (!is_guid(pkg.extension_id)) throw InfError("an extension package needs an ExtensionId GUID");
    }

    // [Manufacturer]: models = base, decoration...; the amd64 decoration
    // whose Windows build the machine has.
    for (const auto& [maker, spec] : r.entries(u"Manufacturer")) {
        const auto fields = split_fields(spec);
        if (fields.empty() || fields[0].empty()) throw InfError("empty [Manufacturer] entry");
        std::u16string models;
        for (size_t i = 1; i < fields.size() && models.empty(); ++i) {
            const std::u16string d = lower(fields[i]);
            if (!d.starts_with(u"ntamd64")) continue;
            // What follows the last ... is the lowest build the section is for. On build 100,
            // NTamd64...90 is taken and NTamd64...110 is passed over; a decoration without a build
            // passes whatever the machine has.
            const size_t dots = d.rfind(u"...");
            if (dots != std::u16string::npos && dots + 3 < d.size() && number(d.substr(dots + 3), "build") > build)
                continue;
            models = find_section(r, fields[0] + u"." + fields[i]);
        }
        // The undecorated section is the fallback, also when a decoration was passed over for its
        // build. A maker left without a section is skipped; it is an error just when no maker
        // gives a model.
        if (models.empty()) models = find_section(r, fields[0]);
        if (models.empty()) continue;
        for (const auto& [name, value] : r.entries(models)) {
            const auto v = split_fields(value);
            if (v.size() < 2 || v[0].empty()) throw InfError("model '" + base::to_utf8(name) + "' has no install section");
            // Field 0 is the install section, the rest are ids. A line with two ids gives two
            // models with the same section.
            for (size_t i = 1; i < v.size(); ++i) {
                const std::u16string& id = v[i];
                if (id.empty()) continue;
                // Backslashes may separate parts but not lead, trail or stand in pairs; blanks,
                // control characters and quotes are out.
                const bool ok = id.size() <= 200 && id.front() != u'\\' && id.back() != u'\\' &&
                                id.find(u"\\\\") == std::u16string::npos &&
                                std::all_of(id.begin(), id.end(), [](char16_t c) { return c > 0x20 && c != u'"'; });
                if (!ok) throw InfError("bad hardware id '" + base::to_utf8(id) + "'");
                p.models.push_back(Model{r.resolve(name), v[0], id});
                pkg.hardware_ids.push_back(id);
                pkg.descriptions.push_back(r.resolve(name));
            }
        }
    }
    if (p.models.empty()) throw InfError("no models for this machine");
    for (const auto& [file, disk] : r.entries(u"SourceDisksFiles")) {
        (void)disk;
        // stage_package joins these names to the INF's folder, so separators, drives and dot names
        // must not pass.
        if (file.empty() || file.find_first_of(u"\\/:") != std::u16string::npos || file == u"." || file == u"..")
            throw InfError("bad file name '" + base::to_utf8(file) + "' in [SourceDisksFiles]");
        p.files.push_back(file);
    }
    // The function driver of the first model's install section.
    for (const auto& s : read_install(host_path, p.models.front().install, u"C:\\").services)
        if (s.type == 1 && !s.name.empty()) pkg.service = s.name;
    return p;
}

// section is the undecorated name from the model line. The main section is gone through twice: for
// AddReg first, then for CopyINF and CopyFiles, whose checks need the lambdas in between.
Install read_install(const std::string& host_path, const std::u16string& section, const std::u16string& store_folder) {
    Reader r(host_path, store_folder);
    Install in;
    const std::u16string main = install_section(r, section, u"");
    if (main.empty()) throw InfError("no install section [" + base::to_utf8(section) + "]");
    for (const auto& [key, value] : r.entries(main)) {
        if (!base::iequals(key, u"AddReg")) continue;
        for (const auto& name : split_fields(value)) {
            const std::u16string s = find_section(r, name);
            if (s.empty()) throw InfError("no AddReg section [" + base::to_utf8(name) + "]");
            for (const auto& line : r.lines(s)) {
                auto f = split_fields(line);
                // Pads to five fields so that f[3] and f[4] exist on a short line: HKR,,Name gives
                // flags 0 and empty data.
                f.resize(std::max<size_t>(f.size(), 5));
                AddReg a{f[0], f[1], f[2], f[3].empty() ? 0u : number(f[3], "AddReg flags"), r.resolve(f[4])};
                a.subkey = r.resolve(a.subkey);
                a.name = r.resolve(a.name);
                // registry_root takes an unknown root for HKR, so a misspelt one has to be stopped
                // here.
                if (!base::iequals(a.root, u"HKLM") && !base::iequals(a.root, u"HKCR") && !base::iequals(a.root, u"HKR"))
                    throw InfError("AddReg root '" + base::to_utf8(a.root) + "' is not HKLM, HKCR or HKR");
                in.addreg.push_back(std::move(a));
            }
        }
    }
    // CopyFiles = section[,section...] or @file; CopyINF = file.inf[,...].
    auto destination = [&](const std::u16string& copy_section) {
        // The section's own entry goes first and DefaultDestDir is the fallback; if a name occurs
        // twice, the last entry counts.
        std::u16string spec;
        for (const auto& [name, value] : r.entries(u"DestinationDirs"))
            if (base::iequals(name, copy_section)) spec = value;
        if (spec.empty())
            for (const auto& [name, value] : r.entries(u"DestinationDirs"))
                if (base::iequals(name, u"DefaultDestDir")) spec = value;
        const auto f = split_fields(spec);
        if (f.empty() || f[0].empty()) throw InfError("no [DestinationDirs] entry for '" + base::to_utf8(copy_section) + "'");
        // Digits only, so that the resolve below takes the directory branch: 12 becomes %12% and
        // then C:\Windows\System32\drivers.
        if (!std::all_of(f[0].begin(), f[0].end(), [](char16_t c) { return c >= u'0' && c <= u'9'; }))
            throw InfError("bad directory id '" + base::to_utf8(f[0]) + "'");
        std::u16string folder = r.resolve(u"%" + f[0] + u"%");
        if (f.size() > 1 && !f[1].empty()) {
            const std::u16string sub = r.resolve(f[1]);
            size_t start = 0;
            // Checks each part of the subfolder. With <= a trailing backslash yields an empty last
            // part, which is refused; a\b checks a and b.
            while (start <= sub.size()) {
                size_t end = sub.find(u'\\', start);
                if (end == std::u16string::npos) end = sub.size();
                if (!plain_file_name(sub.substr(start, end - start)))
                    throw InfError("bad destination folder '" + base::to_utf8(sub) + "'");
                start = end + 1;
            }
            folder += u"\\" + sub;
        }
        return folder;
    };
    std::vector<std::u16string> disk_files;
    for (const auto& [file, disk] : r.entries(u"SourceDisksFiles")) disk_files.push_back(file);
    // Ties each copied file to [SourceDisksFiles], whose files stage_package requires beside the
    // INF.
    auto in_package = [&](const std::u16string& file) {
        if (!plain_file_name(file)) throw InfError("bad file name '" + base::to_utf8(file) + "'");
        for (const auto& f : disk_files)
            if (base::iequals(f, file)) return;
        throw InfError("'" + base::to_utf8(file) + "' is not in [SourceDisksFiles]");
    };
    for (const auto& [key, value] : r.entries(main)) {
        if (base::iequals(key, u"CopyINF")) {
            for (const auto& name : split_fields(value)) {
                in_package(name);
                if (name.size() < 5 || !base::iequals(name.substr(name.size() - 4), u".inf"))
                    throw InfError("CopyINF names '" + base::to_utf8(name) + "', no INF file");
                in.copy_infs.push_back(name);
            }
            continue;
        }
        if (!base::iequals(key, u"CopyFiles")) continue;
        for (const auto& name : split_fields(value)) {
            if (name.starts_with(u"@")) {
                const std::u16string file = name.substr(1);
                in_package(file);
                in.copies.push_back(FileCopy{file, destination(u"DefaultDestDir") + u"\\" + file});
                continue;
            }
            const std::u16string sec = find_section(r, name);
            if (sec.empty()) throw InfError("no CopyFiles section [" + base::to_utf8(name) + "]");
            const std::u16string folder = destination(sec);
            for (const auto& line : r.lines(sec)) {
                const auto f = split_fields(line);
                if (f.empty() || f[0].empty()) continue;
                // The first field is the target name, the second the source; a line with one field
                // uses it for both.
                const std::u16string target = r.resolve(f[0]);
                const std::u16string source = f.size() > 1 && !f[1].empty() ? r.resolve(f[1]) : target;
                in_package(source);
                if (!plain_file_name(target)) throw InfError("bad file name '" + base::to_utf8(target) + "'");
                in.copies.push_back(FileCopy{source, folder + u"\\" + target});
            }
        }
    }
    // Looked up on its own, so the services may come from another decoration than the main
    // section. No such section means no services.
    const std::u16string services = install_section(r, section, u".Services");
    if (!services.empty())
        for (const auto& [key, value] : r.entries(services)) {
            if (!base::iequals(key, u"AddService")) continue;
            const auto f = split_fields(value);
            Service s;
            s.name = f.empty() ? u"" : f[0];
            // An AddService without a name is kept as an entry with an empty name and skips these
            // checks; read_inf passes over it.
            if (!s.name.empty()) {
                if (s.name.size() > 255 || s.name.find_first_of(u"\\/") != std::u16string::npos)
                    throw InfError("bad service name '" + base::to_utf8(s.name) + "'");
                const std::u16string sec = f.size() > 2 ? find_section(r, f[2]) : u"";
                if (sec.empty()) throw InfError("service '" + base::to_utf8(s.name) + "' has no section");
                s.display_name = r.value(sec, u"DisplayName");
                s.type = number(r.value(sec, u"ServiceType"), "ServiceType");
                s.start = number(r.value(sec, u"StartType"), "StartType");
                const std::u16string ec = r.value(sec, u"ErrorControl");
                // The one number with a default. A missing ServiceType or StartType gives number
                // an empty text, which throws.
                s.error_control = ec.empty() ? 1 : number(ec, "ErrorControl");
                s.binary = r.value(sec, u"ServiceBinary");
                if ((s.type != 1 && s.type != 0x10) || s.start > 4 || s.binary.empty())
                    throw InfError("service '" + base::to_utf8(s.name) + "' is incomplete");
            }
            in.services.push_back(std::move(s));
        }
    const std::u16string components = install_section(r, section, u".Components");
    if (!components.empty())
        for (const auto& [key, value] : r.entries(components)) {
            if (!base::iequals(key, u"AddComponent")) continue;
            const auto f = split_fields(value);
            const std::u16string sec = f.size() > 2 ? find_section(r, f[2]) : u"";
            if (f.empty() || f[0].empty() || sec.empty()) throw InfError("AddComponent without name or section");
            Component c{f[0], r.value(sec, u"ComponentIDs"), r.value(sec, u"Description")};
            // Name and id become part of an instance id in component_prefix, where a backslash
            // would add a level.
            const bool ok = !c.component_id.empty() && c.component_id.size() <= 120 &&
                            std::all_of(c.component_id.begin(), c.component_id.end(),
                                        [](char16_t ch) { return ch > 0x20 && ch != u'"' && ch != u'\\'; }) &&
                            std::all_of(c.name.begin(), c.name.end(),
                                        [](char16_t ch) { return ch > 0x20 && ch != u'"' && ch != u'\\'; });
            if (!ok) throw InfError("bad component '" + base::to_utf8(c.name) + "'");
            in.components.push_back(std::move(c));
        }
    return in;
}

}  // namespace pnputil
