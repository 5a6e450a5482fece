/*
 * Keeps driver packages and device instances as registry records and copies each staged package's
 * files into a repository folder, holding no cache of its own: each query reads the registry
 * again. Staging picks a free name, copies the files, publishes the INF and writes the record
 * last, so a failure can be rolled back. Installing a driver goes from matching or best to
 * set_driver, which makes a numbered key under the package's class and links the instance to it
 * through its "Driver" value. Reading an instance follows that link back to the package name.
 * Successful changes end with a registry flush.
 */
#include "store/driver_store.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "machine/registry_values.h"
#include "base/text.h"

namespace store {

namespace {

namespace reg = machine::registry;
using reg::string_value;
namespace fs = std::filesystem;

// These three paths are relative to the registry root. The key paths handed out to callers are
// built on them too.
constexpr char16_t kPackages[] = u"Machine\\System\\DriverDatabase\\DriverPackages";
constexpr char16_t kEnum[] = u"Machine\\System\\CurrentControlSet\\Enum";
constexpr char16_t kClass[] = u"Machine\\System\\CurrentControlSet\\Control\\Class";

// Splits a REG_MULTI_SZ value into its strings. A missing value or another type gives an empty
// list, and an odd last byte is dropped by the division. The data "a\0b\0\0" gives "a" and "b":
// the third round finds a terminator right at start and stops. Text without a final terminator is
// still taken up to its end.
std::vector<std::u16string> multi_value(reg::Store& s, reg::KeyId key, std::u16string_view name) {
    reg::Value v;
    std::vector<std::u16string> out;
    if (!NT_SUCCESS(s.query_value(key, name, &v)) || v.type != REG_MULTI_SZ) return out;
    std::u16string text(v.data.size() / 2, u'\0');
    std::memcpy(text.data(), v.data.data(), text.size() * 2);
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find(u'\0', start);
        const size_t stop = end == std::u16string::npos ? text.size() : end;
        if (stop == start) break;  // the closing empty string
        out.push_back(text.substr(start, stop - start));
        start = stop + 1;
    }
    return out;
}

// A missing or unreadable value counts as 0, so an instance without "Present" reads as absent.
DWORD dword_value(reg::Store& s, reg::KeyId key, std::u16string_view name) {
    DWORD d = 0;
    return reg::dword_value(s, key, name, &d) ? d : 0;
}

NTSTATUS set_string(reg::Store& s, reg::KeyId key, std::u16string_view name, std::u16string_view text) {
    std::u16string z(text);
    // The size is in bytes and counts the terminator: "ab" is stored as 6 bytes.
    return s.set_value(key, name, REG_SZ, z.c_str(), (z.size() + 1) * sizeof(char16_t));
}

// Each string gets its terminator and one more closes the list: {"a", "b"} becomes 5 code units,
// 10 bytes. An empty list is stored as the single closing terminator, which multi_value reads back
// as empty.
NTSTATUS set_multi(reg::Store& s, reg::KeyId key, std::u16string_view name, const std::vector<std::u16string>& list) {
    std::u16string z;
    for (const auto& e : list) z += e + u'\0';
    z += u'\0';
    return s.set_value(key, name, REG_MULTI_SZ, z.data(), z.size() * sizeof(char16_t));
}

// An empty name stands for a failed query; the name checks in package and instance then reject it,
// so enumeration skips such a key.
std::u16string key_name(reg::Store& s, reg::KeyId key) {
    reg::KeyInfo info;
    return NT_SUCCESS(s.query_key(key, &info)) ? info.name : std::u16string();
}

// Deletes the key at path and its ancestors below stop while they hold nothing.
void prune(reg::Store& s, std::u16string path, size_t stop) {
    // Each round deletes one key and cuts its name off the path, so the next round looks at the
    // parent. The length in stop is that of the key to keep; reaching it ends the loop. The first
    // key that still has sub-keys or values, or cannot be opened or deleted, ends it too, since
    // its ancestors are then not empty either.
    while (path.size() > stop) {
        reg::KeyId key;
        reg::KeyInfo info;
        if (!NT_SUCCESS(s.open(s.root(), path, &key)) || !NT_SUCCESS(s.query_key(key, &info)) || info.subkeys ||
            info.values || !NT_SUCCESS(s.delete_key(key)))
            return;
        path.resize(path.rfind(u'\\'));
    }
}

[[maybe_unused]] std::u16string lower_ascii(std::u16string s) {
    for (auto& ch : s)
        if (ch >= u'A' && ch <= u'Z') ch = static_cast<char16_t>(ch + 32);
    return s;
}

// The comparison with 0x20 shuts out the space as well as the control characters. Characters above
// 0x7F pass.
bool printable(std::u16string_view s) {
    return std::all_of(s.begin(), s.end(), [](char16_t c) { return c > 0x20 && c != 0x7F && c != u'"'; });
}

}  // namespace

DriverStore::DriverStore(std::shared_ptr<reg::Store> registry, fs::path root)
    : registry_(std::move(registry)), root_(std::move(root)) {}

fs::path DriverStore::inf_folder() const { return root_ / "drive_c" / "Windows" / "INF"; }
fs::path DriverStore::repository() const {
    return root_ / "drive_c" / "Windows" / "System32" / "DriverStore" / "FileRepository";
}

// The shortest name, "oem0.inf", has 8 characters, so the size test also keeps the substr
// arithmetic from going below zero. The digits are what remains without the 7 fixed characters:
// "oem12.inf" has 9, leaving 2. A leading zero is refused unless it is the only digit, so each
// number has one spelling, and five digits keep it small enough for next_published_name to parse.
// The match is case-sensitive.
bool DriverStore::valid_published_name(std::u16string_view name) {
    if (name.size() < 8 || name.substr(0, 3) != u"oem" || name.substr(name.size() - 4) != u".inf") return false;
    const std::u16string_view digits = name.substr(3, name.size() - 7);
    return digits.size() <= 5 && (digits.size() == 1 || digits[0] != u'0') &&
           std::all_of(digits.begin(), digits.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

bool DriverStore::valid_instance_id(std::u16string_view id) {
    if (id.empty() || id.size() > 200 || !printable(id) || id.front() == u'\\' || id.back() == u'\\') return false;
    size_t parts = 1;
    for (size_t i = 0; i < id.size(); ++i) {
        if (id[i] != u'\\') continue;
        // Reading one past i stays inside the string, because an id ending in a backslash was
        // refused above. Two backslashes in a row would mean an empty part.
        if (id[i + 1] == u'\\') return false;
        ++parts;
    }
    // Exactly two separators, the same three levels that instances walks below the Enum key.
    return parts == 3;
}

// A package's record in the store; a staged package also names its
// extension id and its folder in the repository.
static NTSTATUS write_package_record(reg::Store& s, const Package& package, bool staged) {
    reg::CreateOptions o;
    o.create_intermediate = true;
    reg::KeyId key;
    bool created = false;
    // From here each step runs only while st is a success, so the first error is the one returned.
    // Values written before it stay in the key; stage deletes the key in that case.
    NTSTATUS st = s.create(s.root(), std::u16string(kPackages) + u"\\" + package.published, o, &key, &created);
    if (NT_SUCCESS(st)) st = set_string(s, key, u"OriginalName", package.original);
    if (NT_SUCCESS(st)) st = set_string(s, key, u"Provider", package.provider);
    if (NT_SUCCESS(st)) st = set_string(s, key, u"Class", package.class_name);
    if (NT_SUCCESS(st)) st = set_string(s, key, u"ClassGuid", package.class_guid);
    if (NT_SUCCESS(st)) st = set_string(s, key, u"DriverVer", package.version);
    if (NT_SUCCESS(st)) st = set_string(s, key, u"Service", package.service);
    if (NT_SUCCESS(st) && staged) st = set_string(s, key, u"ExtensionId", package.extension_id);
    if (NT_SUCCESS(st)) st = set_multi(s, key, u"HardwareIds", package.hardware_ids);
    if (NT_SUCCESS(st)) st = set_multi(s, key, u"Descriptions", package.descriptions);
    if (NT_SUCCESS(st) && staged) st = set_string(s, key, u"Folder", package.folder);
    return st;
}

bool DriverStore::valid_package_name(std::u16string_view name) {
    if (valid_published_name(name)) return true;
    // With separators excluded below, the name is a single registry key name and a single file
    // name. The suffix may be in either case here, unlike in an "oemN.inf" name.
    if (name.size() < 5 || name.size() > 64 || !base::iequals(name.substr(name.size() - 4), u".inf")) return false;
    return std::all_of(name.begin(), name.end(), [](char16_t c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
               c == u'-' || c == u'.';
    });
}

NTSTATUS DriverStore::add_inbox(Package& package) {
    package.published = lower_ascii(package.original);
    // A name of the "oemN.inf" form is refused although it is a valid package name, because those
    // numbers are given out by next_published_name.
    if (!valid_package_name(package.published) || valid_published_name(package.published))
        return STATUS_INVALID_PARAMETER;
    auto& s = *registry_;
    package.descriptions.resize(package.hardware_ids.size());
    // Written without a folder or extension id, which package then reads as absent values. No file
    // is copied here.
    const NTSTATUS st = write_package_record(s, package, false);
    if (NT_SUCCESS(st)) s.flush();
    return st;
}

std::vector<Package> DriverStore::packages() {
    auto& s = *registry_;
    std::vector<Package> out;
    reg::KeyId base;
    if (!NT_SUCCESS(s.open(s.root(), kPackages, &base))) return out;
    reg::KeyId key;
    // The loop ends at the first index the store has no key for. Each key goes through package, so
    // one with an unacceptable name is left out of the list.
    for (ULONG i = 0; NT_SUCCESS(s.enum_key(base, i, &key)); ++i) {
        auto p = package(key_name(s, key));
        if (p) out.push_back(std::move(*p));
    }
    // Published order: by number.
    std::sort(out.begin(), out.end(), [](const Package& a, const Package& b) {
        // Shorter names come first because plain text order would put "oem10.inf" before
        // "oem9.inf". With no leading zeros, length and then text gives number order for the oem
        // names. Inbox names are sorted by the same rule among them.
        if (a.published.size() != b.published.size()) return a.published.size() < b.published.size();
        return a.published < b.published;
    });
    return out;
}

std::optional<Package> DriverStore::package(std::u16string_view published) {
    // The name becomes part of a registry path, so this check comes before the path is built; a
    // backslash in it would lead to a different key.
    if (!valid_package_name(published)) return std::nullopt;
    auto& s = *registry_;
    reg::KeyId key;
    if (!NT_SUCCESS(s.open(s.root(), std::u16string(kPackages) + u"\\" + std::u16string(published), &key)))
        return std::nullopt;
    Package p;
    p.published = published;
    p.original = string_value(s, key, u"OriginalName");
    p.provider = string_value(s, key, u"Provider");
    p.class_name = string_value(s, key, u"Class");
    p.class_guid = string_value(s, key, u"ClassGuid");
    p.version = string_value(s, key, u"DriverVer");
    p.service = string_value(s, key, u"Service");
    p.extension_id = string_value(s, key, u"ExtensionId");
    p.hardware_ids = multi_value(s, key, u"HardwareIds");
    p.descriptions = multi_value(s, key, u"Descriptions");
    // Keeps the two lists the same length, so an index into the ids is also valid for the
    // descriptions. Ids without a description get an empty one.
    p.descriptions.resize(p.hardware_ids.size());
    p.folder = string_value(s, key, u"Folder");
    return p;
}

std::u16string DriverStore::next_published_name() {
    std::vector<bool> used;
    for (const auto& p : packages()) {
        // Inbox packages share the key but have no number, and parsing one would throw.
        if (!valid_published_name(p.published)) continue;
        const size_t n = std::stoul(base::to_utf8(p.published.substr(3, p.published.size() - 7)));
        if (n >= used.size()) used.resize(n + 1);
        used[n] = true;
    }
    // The first unset entry is the free number: with oem0 and oem2 present the flags are 1, 0, 1
    // and the result is oem1.inf. With no gap the search stops at the end of the vector, and an
    // empty store gives oem0.inf.
    size_t n = 0;
    while (n < used.size() && used[n]) ++n;
    return u"oem" + base::to_u16(std::to_string(n)) + u".inf";
}

NTSTATUS DriverStore::stage(Package& package, const fs::path& inf, const std::vector<fs::path>& files,
                            std::string* error) {
    auto fail = [&](NTSTATUS st, std::string why) {
        if (error) *error = std::move(why);
        return st;
    };
    package.published = next_published_name();
    std::error_code ec;
    // The folder: the INF's name and the package's number, unique in the repository.
    const std::string stem = inf.filename().string();
    // For "foo.inf" published as oem3.inf the folder is foo.inf_3.
    fs::path folder = repository() / (stem + "_" + base::to_utf8(package.published.substr(3, package.published.size() - 7)));
    // The number was free in the registry, but a folder of that name may still be on disk;
    // clearing it keeps its old files out of the new package. A real error shows up when the
    // folder is created, which sets ec anew.
    fs::remove_all(folder, ec);
    fs::create_directories(folder, ec);
    if (ec) return fail(STATUS_ACCESS_DENIED, "cannot create " + folder.string() + ": " + ec.message());
    auto undo = [&] { fs::remove_all(folder, ec); };
    for (const auto& f : files) {
        fs::copy_file(f, folder / f.filename(), fs::copy_options::overwrite_existing, ec);
        if (ec) {
            // The message is built before undo, because undo reuses ec and would overwrite the
            // reason.
            const std::string why = "cannot copy " + f.string() + ": " + ec.message();
            undo();
            return fail(STATUS_OBJECT_NAME_NOT_FOUND, why);
        }
    }
    // The error of this copy is not tested on its own.
    fs::copy_file(inf, folder / inf.filename(), fs::copy_options::overwrite_existing, ec);
    fs::create_directories(inf_folder(), ec);
    const fs::path published = inf_folder() / base::to_utf8(package.published);
    if (!ec) fs::copy_file(inf, published, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        const std::string why = "cannot publish " + inf.string() + ": " + ec.message();
        undo();
        return fail(STATUS_ACCESS_DENIED, why);
    }
    package.folder = base::to_u16(folder.string());
    package.descriptions.resize(package.hardware_ids.size());

    auto& s = *registry_;
    reg::KeyId key;
    const NTSTATUS st = write_package_record(s, package, true);
    if (!NT_SUCCESS(st)) {
        // Taken before the clean-up calls below, which use the same store and could replace its
        // last error.
        const std::string why = s.last_error();
        // A failed write can leave a key with part of its values, so it is opened again by path
        // and deleted if it is there. The published INF and the folder go next, leaving neither
        // record nor files.
        if (NT_SUCCESS(s.open(s.root(), std::u16string(kPackages) + u"\\" + package.published, &key)))
            s.delete_tree(key, true);
        fs::remove(published, ec);
        undo();
        return fail(st, why);
    }
    s.flush();
    return STATUS_SUCCESS;
}

NTSTATUS DriverStore::remove_package(std::u16string_view published) {
    auto p = package(published);
    if (!p) return STATUS_OBJECT_NAME_NOT_FOUND;
    auto& s = *registry_;
    reg::KeyId key;
    // The record goes first, and a failure here returns with the files untouched. Once it is gone
    // the package no longer exists for the store, so errors in deleting the files are not
    // reported.
    NTSTATUS st = s.open(s.root(), std::u16string(kPackages) + u"\\" + p->published, &key);
    if (NT_SUCCESS(st)) st = s.delete_tree(key, true);
    if (!NT_SUCCESS(st)) return st;
    s.flush();
    std::error_code ec;
    fs::remove(inf_folder() / base::to_utf8(p->published), ec);
    // Only a folder inside the repository is ever removed.
    const fs::path folder = fs::path(base::to_utf8(p->folder)).lexically_normal();
    // Both paths are normalised as text, so any ".." steps in the recorded folder are resolved
    // before its parent is compared. A package recorded without a folder, such as an inbox one,
    // skips the deletion.
    const fs::path repo = repository().lexically_normal();
    if (!p->folder.empty() && folder.parent_path() == repo) fs::remove_all(folder, ec);
    return STATUS_SUCCESS;
}

std::vector<Instance> DriverStore::instances() {
    auto& s = *registry_;
    std::vector<Instance> out;
    reg::KeyId base;
    if (!NT_SUCCESS(s.open(s.root(), kEnum, &base))) return out;
    reg::KeyId bus, dev, inst;
    // The three loops follow the parts of an instance id: enumerator, device, instance. A key
    // whose joined name is not a valid id, or which has no "ClassGUID" value, is skipped by
    // instance.
    for (ULONG i = 0; NT_SUCCESS(s.enum_key(base, i, &bus)); ++i)
        for (ULONG j = 0; NT_SUCCESS(s.enum_key(bus, j, &dev)); ++j)
            for (ULONG k = 0; NT_SUCCESS(s.enum_key(dev, k, &inst)); ++k) {
                auto found =
                    instance(key_name(s, bus) + u"\\" + key_name(s, dev) + u"\\" + key_name(s, inst));
                if (found) out.push_back(std::move(*found));
            }
    return out;
}

std::optional<Instance> DriverStore::instance(std::u16string_view id) {
    if (!valid_instance_id(id)) return std::nullopt;
    auto& s = *registry_;
    reg::KeyId key;
    if (!NT_SUCCESS(s.open(s.root(), std::u16string(kEnum) + u"\\" + std::u16string(id), &key))) return std::nullopt;
    reg::KeyInfo info;
    reg::Value v;
    // A device instance has its description; a bare key is a path on the way.
    if (!NT_SUCCESS(s.query_value(key, u"ClassGUID", &v))) return std::nullopt;
    Instance i;
    std::u16string path;
    i.id = id;
    // The stored spelling.
    if (NT_SUCCESS(s.key_path(key, &path))) {
        // Registry paths ignore case, so the id passed in may be spelled differently from the key.
        // The path's start is compared in upper case, but the rest is taken as stored. If the path
        // has another form the caller's spelling stays.
        const std::u16string prefix = u"\\REGISTRY\\MACHINE\\SYSTEM\\CURRENTCONTROLSET\\ENUM\\";
        if (path.size() > prefix.size() && base::upcase(path.substr(0, prefix.size())) == prefix)
            i.id = path.substr(prefix.size());
    }
    i.description = string_value(s, key, u"DeviceDesc");
    i.class_guid = string_value(s, key, u"ClassGUID");
    i.manufacturer = string_value(s, key, u"Mfg");
    i.driver_key = string_value(s, key, u"Driver");
    reg::KeyId drv;
    // The package name is not stored with the device; it is read from the driver key the device
    // points to. If that key cannot be opened, driver stays empty while driver_key keeps its
    // value.
    if (!i.driver_key.empty() && NT_SUCCESS(s.open(s.root(), driver_key_path(i), &drv)))
        i.driver = string_value(s, drv, u"InfPath");
    i.hardware_ids = multi_value(s, key, u"HardwareID");
    i.present = dword_value(s, key, u"Present") != 0;
    return i;
}

NTSTATUS DriverStore::put_instance(const Instance& i) {
    if (!valid_instance_id(i.id)) return STATUS_INVALID_PARAMETER;
    auto& s = *registry_;
    reg::CreateOptions o;
    o.create_intermediate = true;
    reg::KeyId key;
    bool created = false;
    NTSTATUS st = s.create(s.root(), std::u16string(kEnum) + u"\\" + i.id, o, &key, &created);
    const DWORD present = i.present ? 1 : 0;
    if (NT_SUCCESS(st)) st = set_string(s, key, u"DeviceDesc", i.description);
    if (NT_SUCCESS(st)) st = set_string(s, key, u"ClassGUID", i.class_guid);
    if (NT_SUCCESS(st)) st = set_string(s, key, u"Mfg", i.manufacturer);
    // Takes whatever driver_key the instance carries, and an empty one unlinks the driver.
    // clear_driver and set_driver use this to save the link, so a caller updating a known device
    // must bring its present key along.
    if (NT_SUCCESS(st)) st = set_string(s, key, u"Driver", i.driver_key);
    if (NT_SUCCESS(st)) st = set_multi(s, key, u"HardwareID", i.hardware_ids);
    if (NT_SUCCESS(st)) st = s.set_value(key, u"Present", REG_DWORD, &present, sizeof present);
    // A present device also has the volatile "Control" sub-key that the
    // class-device calls look for, as on Windows; a boot drops it.
    if (NT_SUCCESS(st)) {
        reg::KeyId control;
        if (i.present) {
            // Nothing is written into this sub-key; its existence alone is the sign.
            reg::CreateOptions v;
            v.is_volatile = true;
            st = s.create(key, u"Control", v, &control, nullptr);
        } else if (NT_SUCCESS(s.open(key, u"Control", &control))) {
            st = s.delete_tree(control, true);
        }
    }
    if (NT_SUCCESS(st)) s.flush();
    return st;
}

std::u16string DriverStore::instance_key_path(std::u16string_view id) {
    return std::u16string(kEnum) + u"\\" + std::u16string(id);
}

std::u16string DriverStore::driver_key_path(const Instance& i) {
    return i.driver_key.empty() ? std::u16string() : std::u16string(kClass) + u"\\" + i.driver_key;
}

NTSTATUS DriverStore::set_driver(Instance& i, const Match& m, std::u16string* key_path) {
    // The old driver key goes first, which also empties driver_key. The test after the loop relies
    // on that to tell whether a number was found.
    NTSTATUS st = clear_driver(i);
    if (!NT_SUCCESS(st)) return st;
    auto& s = *registry_;
    const std::u16string cls = std::u16string(kClass) + u"\\" + m.package.class_guid;
    reg::CreateOptions o;
    o.create_intermediate = true;
    reg::KeyId key;
    bool created = false;
    for (unsigned n = 0; n < 10000; ++n) {
        char num[8];
        std::snprintf(num, sizeof num, "%04u", n);
        const std::u16string path = cls + u"\\" + base::to_u16(num);
        // A path that opens is taken, so the loop settles on the lowest free number: with 0000 and
        // 0001 in use the new key is 0002. Four digits are enough for all 10000 tries.
        if (NT_SUCCESS(s.open(s.root(), path, &key))) continue;
        st = s.create(s.root(), path, o, &key, &created);
        if (!NT_SUCCESS(st)) return st;
        i.driver_key = m.package.class_guid + u"\\" + base::to_u16(num);
        break;
    }
    if (i.driver_key.empty()) return STATUS_INSUFFICIENT_RESOURCES;
    size_t index = 0;
    // Finds the package's own entry for the matched id; the same index then picks the description.
    // If none matches, index ends at the list's size, the description is empty and the device's
    // spelling of the id is used.
    for (; index < m.package.hardware_ids.size(); ++index)
        if (base::iequals(m.package.hardware_ids[index], m.device_id)) break;
    const std::u16string desc = index < m.package.descriptions.size() ? m.package.descriptions[index] : u"";
    st = set_string(s, key, u"InfPath", m.package.published);
    // As the INF writes it: programs compare it exactly.
    const std::u16string matching = index < m.package.hardware_ids.size() ? m.package.hardware_ids[index] : m.device_id;
    if (NT_SUCCESS(st)) st = set_string(s, key, u"MatchingDeviceId", matching);
    if (NT_SUCCESS(st)) st = set_string(s, key, u"ProviderName", m.package.provider);
    if (NT_SUCCESS(st)) st = set_string(s, key, u"DriverVersion", m.package.version);
    if (NT_SUCCESS(st)) st = set_string(s, key, u"DriverDesc", desc);
    i.driver = m.package.published;
    // An empty description leaves the device's own in place, while class and manufacturer are
    // always taken from the package.
    if (!desc.empty()) i.description = desc;
    i.class_guid = m.package.class_guid;
    i.manufacturer = m.package.provider;
    // Saves the link only after the driver key has its values, so the instance does not point to a
    // half-written key. The caller's instance has been changed by then even if this fails.
    if (NT_SUCCESS(st)) st = put_instance(i);
    if (NT_SUCCESS(st) && key_path) *key_path = driver_key_path(i);
    return st;
}

NTSTATUS DriverStore::clear_driver(Instance& i) {
    auto& s = *registry_;
    reg::KeyId key;
    // A driver key that cannot be opened counts as already gone. One that opens but cannot be
    // deleted stops here, with the instance still linked to it.
    if (!i.driver_key.empty() && NT_SUCCESS(s.open(s.root(), driver_key_path(i), &key))) {
        const NTSTATUS st = s.delete_tree(key, true);
        if (!NT_SUCCESS(st)) return st;
    }
    i.driver_key.clear();
    i.driver.clear();
    // Only a recorded device is written back, so clearing the driver of one not yet stored creates
    // no record for it.
    return instance(i.id) ? put_instance(i) : STATUS_SUCCESS;
}

NTSTATUS DriverStore::remove_instance(std::u16string_view id) {
    auto found = instance(id);
    if (!found) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Has to come before the instance key is deleted, since that key holds the only link to the
    // driver key.
    if (NTSTATUS st = clear_driver(*found); !NT_SUCCESS(st)) return st;
    auto& s = *registry_;
    reg::KeyId key;
    const std::u16string path = std::u16string(kEnum) + u"\\" + std::u16string(id);
    NTSTATUS st = s.open(s.root(), path, &key);
    if (NT_SUCCESS(st)) st = s.delete_tree(key, true);
    if (!NT_SUCCESS(st)) return st;
    // Starts at the device level and may go on to the enumerator: removing the last instance of
    // the last PCI device also removes the PCI key. The Enum key itself stays.
    prune(s, path.substr(0, path.rfind(u'\\')), std::u16string_view(kEnum).size());
    s.flush();
    return STATUS_SUCCESS;
}

void DriverStore::mark_all_absent() {
    // The list is a finished copy, so rewriting the keys does not disturb an enumeration.
    // put_instance also removes the "Control" sub-key of each device marked here.
    for (Instance i : instances())
        if (i.present) {
            i.present = false;
            put_instance(i);
        }
}

std::vector<Match> DriverStore::matching(const Instance& instance) {
    std::vector<Match> out;
    // The outer loop follows the device's ids in order and stops at the first one the package
    // lists, so the hit is the most specific. It is kept in the device's spelling, which
    // set_driver later maps back to the package's. A package gives at most one match.
    for (auto& p : packages()) {
        std::u16string hit;
        for (const auto& want : instance.hardware_ids) {
            for (const auto& have : p.hardware_ids)
                if (base::iequals(want, have)) hit = want;
            if (!hit.empty()) break;
        }
        if (hit.empty()) continue;
        Match m{std::move(p), hit};
        if (m.package.published == instance.driver)
            out.insert(out.begin(), std::move(m));
        else
            out.push_back(std::move(m));
    }
    return out;
}

std::optional<Match> DriverStore::best(const Instance& instance, std::u16string_view class_guid) {
    std::optional<Match> found;
    size_t rank = SIZE_MAX;
    for (auto& m : matching(instance)) {
        // With a class given, only packages of exactly that class count, compared as text
        // including case. Without one, extension packages are passed over, so they are found only
        // when asked for by class.
        if (!class_guid.empty() && m.package.class_guid != class_guid) continue;
        if (class_guid.empty() && m.package.class_guid == kExtensionClass) continue;
        const auto it = std::find_if(instance.hardware_ids.begin(), instance.hardware_ids.end(),
                                     [&](const std::u16string& id) { return base::iequals(id, m.device_id); });
        // The rank is the position in the device's id list, so 0 is the most specific. The id came
        // from this list in matching, so it is found.
        const size_t r = static_cast<size_t>(it - instance.hardware_ids.begin());
        // Of equal rank the later staged (a newer package) wins.
        if (r <= rank) {
            rank = r;
            found = std::move(m);
        }
    }
    return found;
}

std::vector<std::u16string> pci_hardware_ids(std::u16string_view instance_id) {
    if (instance_id.size() < 4 || base::upcase(std::u16string(instance_id.substr(0, 4))) != u"PCI\\") return {};
    std::u16string_view dev = instance_id.substr(4);
    // Only the device part matters; what follows the next backslash is dropped. Without a further
    // backslash the rest of the id is used whole.
    dev = dev.substr(0, dev.find(u'\\'));
    std::u16string vd, ss, rv;
    size_t start = 0;
    // The last part sets start to one past the size, which ends the loop. Parts with other
    // prefixes are ignored, and the prefixes are compared in upper case while the text keeps its
    // spelling.
    while (start <= dev.size()) {
        size_t end = dev.find(u'&', start);
        if (end == std::u16string_view::npos) end = dev.size();
        const std::u16string part(dev.substr(start, end - start));
        const std::u16string up = base::upcase(part);
        if (up.starts_with(u"VEN_") || up.starts_with(u"DEV_"))
            vd += (vd.empty() ? u"" : u"&") + part;
        else if (up.starts_with(u"SUBSYS_"))
            ss = u"&" + part;
        else if (up.starts_with(u"REV_"))
            rv = u"&" + part;
        start = end + 1;
    }
    // Without a vendor or device part there is nothing to build an id on.
    if (vd.empty()) return {};
    vd = u"PCI\\" + vd;
    std::vector<std::u16string> out;
    // For VEN_1234&DEV_5678&SUBSYS_9&REV_A1 this gives the id with both additions, then with
    // SUBSYS_9 only, then with REV_A1 only, then the bare pair. The order matters because matching
    // and best treat earlier ids as more specific. If one addition is missing two ids remain, and
    // with neither just the bare pair.
    if (!ss.empty() && !rv.empty()) out.push_back(vd + ss + rv);
    if (!ss.empty()) out.push_back(vd + ss);
    if (!rv.empty()) out.push_back(vd + rv);
    out.push_back(vd);
    return out;
}

}  // namespace store
