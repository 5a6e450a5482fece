/*
 * Installs driver packages on devices kept in a driver store and writes what their INFs ask for
 * into a registry store. A package is staged first, then installed: the device's best match
 * through apply, an extension through install_on, which also creates the software components it
 * adds. Both ways read the install section from the staged INF, write the registry additions and
 * then copy files and stage further INFs in carry_out. Trouble is reported by throwing
 * InstallError or InfError, and steps already done are not undone.
 */
#include "inf_install.h"

#include <unistd.h>

#include <system_error>

#include "base/text.h"
#include "machine/registry_defs.h"
#include "win32/folders.h"

namespace pnputil {

namespace {

namespace fs = std::filesystem;
namespace reg = machine::registry;

std::string u8(std::u16string_view s) { return base::to_utf8(s); }

constexpr char16_t kServices[] = u"Machine\\System\\CurrentControlSet\\Services";

// Turns an INF root into a path in the store: HKLM with Software\X ends up as Machine\Software\X.
// Anything but HKLM and HKCR counts as HKR, and an empty result tells the callers to skip the
// entry.
std::u16string registry_root(const std::u16string& root, const std::u16string& hkr) {
    if (base::iequals(root, u"HKLM")) return u"Machine";
    if (base::iequals(root, u"HKCR")) return u"Machine\\Software\\Classes";
    return hkr;  // HKR: the device's key (empty: none)
}

bool valid_subkey(std::u16string_view path) {
    if (path.empty()) return true;
    std::vector<std::u16string_view> parts;
    return reg::split_path(path, &parts);
}

// The result points into inf, so inf has to outlive it. With duplicate ids the first model wins;
// null means none.
const Model* model_for(const InfPackage& inf, const std::u16string& device_id) {
    for (const auto& m : inf.models)
        if (base::iequals(m.hardware_id, device_id)) return &m;
    return nullptr;
}

// Without a backslash rfind gives npos, npos + 1 wraps to 0, and the whole id is returned.
std::u16string last_part(const std::u16string& id) { return id.substr(id.rfind(u'\\') + 1); }

bool same_package(const store::Package& a, const store::Package& b) {
    return base::iequals(a.original, b.original) && a.version == b.version && a.class_guid == b.class_guid &&
           a.provider == b.provider;
}

// Copies the file beside the target first and renames it into place, so
// that a program running from the old copy keeps its image.
void copy_into_place(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    // Lies in the target's folder, so the rename stays on one file system; the process id keeps
    // two runs apart. For x.sys and process 41 it is .x.sys.new41.
    const fs::path part = to.parent_path() / ("." + to.filename().string() + ".new" + std::to_string(::getpid()));
    if (!ec) fs::copy_file(from, part, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(part, to, ec);
    if (ec) {
        fs::remove(part, ec);
        throw InstallError{ERROR_ACCESS_DENIED, "cannot copy " + from.filename().string() + " to " + to.string()};
    }
}

}  // namespace

void add_registry(reg::Store& s, const std::vector<AddReg>& list, const std::u16string& hkr) {
    for (const auto& a : list) {
        std::u16string base = registry_root(a.root, hkr);
        if (base.empty()) continue;
        if (!valid_subkey(a.subkey)) throw InfError("bad AddReg key '" + u8(a.subkey) + "'");
        const std::u16string path = a.subkey.empty() ? base : base + u"\\" + a.subkey;
        reg::CreateOptions o;
        o.create_intermediate = true;
        reg::KeyId key;
        bool created = false;
        NTSTATUS st = s.create(s.root(), path, o, &key, &created);
        if (!NT_SUCCESS(st)) throw InstallError{ERROR_REGISTRY_IO_FAILED, "cannot create " + u8(path)};
        // The order matters: 0x00010001 contains the bit 0x00010000, so it has to be tested before
        // REG_MULTI_SZ. 0x00020000 gives REG_EXPAND_SZ and 0 gives REG_SZ.
        const unsigned type = (a.flags & 0x00010001) == 0x00010001 ? REG_DWORD
                              : (a.flags & 0x00020000)             ? REG_EXPAND_SZ
                              : (a.flags & 0x00010000)             ? REG_MULTI_SZ
                                                                   : REG_SZ;
        if (type == REG_DWORD) {
            DWORD v = 0;
            try {
                size_t used = 0;
                // Base 0 reads 0x10 as 16, 010 as 8 and 10 as 10. For "12z" used is 2 of 3, and
                // the exception thrown next is caught below and becomes an InfError.
                v = static_cast<DWORD>(std::stoul(u8(a.data), &used, 0));
                if (used != a.data.size()) throw std::invalid_argument("rest");
            } catch (const std::exception&) {
                throw InfError("bad DWORD '" + u8(a.data) + "'");
            }
            st = s.set_value(key, a.name, REG_DWORD, &v, sizeof v);
        } else {
            // Terminators count towards the size: "ab" is written as 6 bytes for REG_SZ and as 8
            // for REG_MULTI_SZ, whose list needs a second zero at its end.
            std::u16string z = a.data + u'\0';
            if (type == REG_MULTI_SZ) z += u'\0';
            st = s.set_value(key, a.name, type, z.data(), z.size() * 2);
        }
        if (!NT_SUCCESS(st)) throw InstallError{ERROR_REGISTRY_IO_FAILED, "cannot write " + u8(path)};
    }
}

void remove_registry(reg::Store& s, const std::vector<AddReg>& list) {
    for (const auto& a : list) {
        // With no device key given, HKR entries come back empty and are skipped, as are entries
        // without a subkey; the root key itself is left alone.
        const std::u16string base = registry_root(a.root, {});
        if (base.empty() || a.subkey.empty() || !valid_subkey(a.subkey)) continue;
        std::u16string path = base + u"\\" + a.subkey;
        reg::KeyId key;
        if (!NT_SUCCESS(s.open(s.root(), path, &key))) continue;
        s.delete_value(key, a.name);
        // Climbs from the key towards the root and stops at the first one that still holds a
        // subkey or value. For Machine\Software\A\B it tries B, then A, then Software; the length
        // test ends it before Machine.
        while (path.size() > base.size()) {
            reg::KeyInfo info;
            if (!NT_SUCCESS(s.open(s.root(), path, &key)) || !NT_SUCCESS(s.query_key(key, &info)) || info.subkeys ||
                info.values || !NT_SUCCESS(s.delete_key(key)))
                break;
            path.resize(path.rfind(u'\\'));
        }
    }
    s.flush();
}

std::u16string image_path(const std::u16string& binary) {
    const std::u16string win = u"C:\\Windows\\";
    if (binary.size() > win.size() && base::iequals(binary.substr(0, win.size()), win))
        return u"\\SystemRoot\\" + binary.substr(win.size());
    return binary;
}

// st carries the first failure: once it is set, dword and text write nothing, so one check after
// the last write covers them all.
void add_win32_service(reg::Store& s, const Service& svc) {
    reg::CreateOptions o;
    o.create_intermediate = true;
    reg::KeyId key;
    bool created = false;
    NTSTATUS st = s.create(s.root(), std::u16string(kServices) + u"\\" + svc.name, o, &key, &created);
    auto dword = [&](const char16_t* n, DWORD v) {
        if (NT_SUCCESS(st)) st = s.set_value(key, n, REG_DWORD, &v, sizeof v);
    };
    auto text = [&](const char16_t* n, ULONG type, const std::u16string& v) {
        std::u16string z = v + u'\0';
        if (NT_SUCCESS(st)) st = s.set_value(key, n, type, z.data(), z.size() * 2);
    };
    dword(u"Type", svc.type);
    dword(u"Start", svc.start);
    dword(u"ErrorControl", svc.error_control);
    text(u"ImagePath", REG_EXPAND_SZ, svc.binary);
    if (!svc.display_name.empty()) text(u"DisplayName", REG_SZ, svc.display_name);
    if (!NT_SUCCESS(st)) throw InstallError{ERROR_REGISTRY_IO_FAILED, "cannot write service " + u8(svc.name)};
    s.flush();
}

void remove_service_key(reg::Store& s, const std::u16string& name) {
    reg::KeyId key;
    if (NT_SUCCESS(s.open(s.root(), std::u16string(kServices) + u"\\" + name, &key))) s.delete_tree(key, true);
    s.flush();
}

std::string package_inf(const store::Package& p) { return (fs::path(u8(p.folder)) / u8(p.original)).string(); }

std::u16string windows_folder(const store::Package& p) {
    auto w = win32::windows_path(u8(p.folder));
    return w ? *w : p.folder;
}

std::u16string component_prefix(const Component& c) {
    return u"SWD\\DRIVERENUM\\" + c.name + u"#" + c.component_id + u"&";
}

bool is_child_of(const store::Instance& child, const store::Instance& parent) {
    // The & is part of the compared ending, so a parent ending in \5 matches a child ending in &5
    // but not one ending in &15. install_on builds the ids this test relies on.
    return child.id.starts_with(u"SWD\\DRIVERENUM\\") &&
           base::upcase(child.id).ends_with(base::upcase(u"&" + last_part(parent.id)));
}

store::Package stage_package(store::DriverStore& ds, const fs::path& host, unsigned build, bool* added) {
    InfPackage inf;
    try {
        inf = read_inf(host.string(), build);
    } catch (const InfError& e) {
        throw InstallError{ERROR_INVALID_DATA, std::string("The driver package's INF is invalid (") + e.what() + ")."};
    }
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& f : inf.files) {
        const fs::path file = host.parent_path() / u8(f);
        if (!fs::is_regular_file(file, ec))
            throw InstallError{ERROR_FILE_NOT_FOUND, "The package's file " + u8(f) + " is not beside its INF."};
        files.push_back(file);
    }
    store::Package pkg = inf.package;
    *added = true;
    // A staged twin replaces pkg as a whole, so the caller gets the store's record of it, folder
    // included.
    for (const auto& old : ds.packages())
        if (same_package(old, pkg)) {
            pkg = old;
            *added = false;
        }
    if (*added) {
        std::string why;
        if (!NT_SUCCESS(ds.stage(pkg, host, files, &why))) throw InstallError{ERROR_ACCESS_DENIED, why};
    }
    return pkg;
}

void Installer::carry_out(const Install& in, const store::Package& p) {
    const fs::path folder(u8(p.folder));
    for (const auto& c : in.copies) {
        const fs::path to = win32::host_path(c.destination);
        if (to.empty()) throw InstallError{ERROR_INVALID_DATA, "no drive for " + u8(c.destination)};
        copy_into_place(folder / u8(c.source), to);
    }
    for (const auto& name : in.copy_infs) {
        bool added = false;
        stage_package(ds_, folder / u8(name), build_, &added);
    }
}

bool Installer::install_on(store::Instance& i, const store::Package& p, const InfPackage& inf) {
    if (p.class_guid == store::kExtensionClass) {
        std::u16string hit;
        // The store says by which device id the extension matches, and that id then finds the
        // model. Without a match nothing is changed.
        for (const auto& mt : ds_.matching(i))
            if (mt.package.published == p.published) hit = mt.device_id;
        const Model* model = hit.empty() ? nullptr : model_for(inf, hit);
        if (!model) return false;
        const auto in = read_install(package_inf(p), model->install, windows_folder(p));
        add_registry(registry_, in.addreg, store::DriverStore::driver_key_path(i));
        // Has to come before the components: it stages the INFs brought along, among which best
        // may find a component's driver.
        carry_out(in, p);
        for (const auto& c : in.components) {
            store::Instance child;
            child.id = component_prefix(c) + last_part(i.id);
            child.description = c.description;
            child.class_guid = store::kSoftwareComponentClass;
            child.manufacturer = p.provider;
            child.hardware_ids = {u"SWC\\" + c.component_id};
            // A component recorded earlier keeps its record; just present is taken over from the
            // device.
            if (auto old = ds_.instance(child.id)) child = *old;
            child.present = i.present;
            if (!NT_SUCCESS(ds_.put_instance(child)))
                throw InstallError{ERROR_REGISTRY_IO_FAILED, "cannot record a component"};
            if (auto best = ds_.best(child)) apply(child, *best);
        }
        return true;
    }
    auto best = ds_.best(i);
    if (!best || best->package.published != p.published) return false;
    apply(i, *best);
    return true;
}

void Installer::apply(store::Instance& i, const store::Match& mt) {
    std::u16string key;
    // Comes first because it yields the driver key that the HKR entries are written under.
    if (!NT_SUCCESS(ds_.set_driver(i, mt, &key))) throw InstallError{ERROR_REGISTRY_IO_FAILED, "cannot install"};
    const InfPackage inf = read_inf(package_inf(mt.package), build_);
    if (const Model* model = model_for(inf, mt.device_id)) {
        const auto in = read_install(package_inf(mt.package), model->install, windows_folder(mt.package));
        add_registry(registry_, in.addreg, key);
        carry_out(in, mt.package);
    }
}

// The driver goes on before the extensions. Each extension package is tried, and the false of one
// that does not match is ignored.
void Installer::install_device(store::Instance& i) {
    if (auto best = ds_.best(i)) apply(i, *best);
    for (const auto& p : ds_.packages()) {
        if (p.class_guid != store::kExtensionClass) continue;
        install_on(i, p, read_inf(package_inf(p), build_));
    }
}

}  // namespace pnputil
