// pnputil: the driver store utility of the simulated PC.
//
//   pnputil /add-driver <path.inf> [/install]
//   pnputil /delete-driver <oemN.inf> [/uninstall] [/force]
//   pnputil /remove-device <instance id> [/subtree]
//   pnputil /scan-devices
//   pnputil /enum-devices [/class <guid|name>] [/instanceid <id>] [/connected|/disconnected] [/drivers]
//   pnputil /enum-drivers
//
// It acts on the driver store of the machine at the machine root
// (store/driver_store.h). While simhost runs the machine, what must happen
// to its devices and drivers now goes to it as control requests
// (machine/hostproto.h, the store connection); on a stopped machine the store's records are
// all there is, and the next boot follows them.
//
// Exit codes are Windows': 0, 3010 when a device in use keeps its old state
// until a restart, a Win32 error code otherwise, printed with its text.
// Every run is appended to the machine's logs\pnputil.log.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/machine_root.h"
#include "base/text.h"
#include "base/winerror.h"
#include "inf_install.h"
#include "machine/description.h"
#include "machine/hostchannel.h"
#include "machine/registry.h"
#include "rtl/SysUtils.h"
#include "simhost/loader.h"
#include "store/driver_store.h"
#include "win32/error.h"
#include "win32/folders.h"
#include "win32/process.h"

namespace {

namespace fs = std::filesystem;
namespace reg = machine::registry;
using pnputil::InfError;
using pnputil::InfPackage;

constexpr DWORD kRebootRequired = 3010;

std::string out_text;

void say(std::u16string_view line) {
    out_text += base::to_codepage(line, 850);
    out_text += "\r\n";
}
void say(const std::string& line) { say(base::to_u16(line)); }

std::u16string u(const std::string& s) { return base::to_u16(s); }
std::string u8(std::u16string_view s) { return base::to_utf8(s); }

// "Name:" padded to the value column.
std::u16string field(std::u16string_view name, std::u16string_view value, size_t indent = 0) {
    std::u16string line(indent, u' ');
    line += name;
    line += u':';
    while (line.size() < indent + 24) line += u' ';
    return line + std::u16string(value);
}

// A failure: its message, the system's text for the code, and the code.
struct Failure {
    DWORD code;
    std::string what;
};

std::string error_text(DWORD code) {
    std::u16string t(win32::system_message(code));
    while (!t.empty() && (t.back() == u'\n' || t.back() == u'\r')) t.pop_back();
    return u8(t);
}

// A failure's line with the system's text for its code (unless the line
// has it already) and the code beside it: "... The device has been removed. (1617)".
std::string with_code(const std::string& line, DWORD code) {
    const std::string text = error_text(code);
    std::string out = line;
    if (!text.empty() && line.find(text) == std::string::npos) out += " " + text;
    return out + " (" + std::to_string(code) + ")";
}

class Machine {
public:
    explicit Machine(fs::path root) : root_(std::move(root)) {
        if (!fs::exists(root_ / "registry.db"))
            throw Failure{ERROR_PATH_NOT_FOUND, "No machine at " + root_.string() + " (simhost has never booted it)."};
        registry_ = reg::Store::open_file(root_ / "registry.db");
        reg::set_current(registry_);
        store_.emplace(registry_, root_);
        const int fd = hostproto::connect_to(root_);
        if (fd >= 0) {
            ::close(fd);
            live_ = true;
        }
        build_ = machine::Description::load(root_).windows.build;
    }

    store::DriverStore& store() { return *store_; }
    reg::Store& registry() { return *registry_; }
    sim::DriverLoader loader() { return sim::DriverLoader(registry_, root_); }
    const fs::path& root() const { return root_; }
    bool live() const { return live_; }
    unsigned build() const { return build_; }

    // A control request to the running machine; its reply.
    hostproto::StoreReply request(hostproto::Type type, const std::vector<std::u16string>& strings, uint32_t value = 0) {
        std::u16string tail;
        for (const auto& s : strings) tail += s + u'\0';
        hostproto::StoreRequest q{hostproto::hello_of(hostproto::Role::store), value, static_cast<uint32_t>(strings.size()),
                              static_cast<uint32_t>(tail.size())};
        const int fd = hostproto::connect_to(root_);
        if (fd < 0) throw Failure{ERROR_DEVICE_NOT_CONNECTED, "The machine's simhost does not answer."};
        hostproto::Channel ch(fd);
        hostproto::Message m;
        hostproto::StoreReply r{};
        if (!ch.send(static_cast<uint16_t>(type), 1,
                     {hostproto::bytes_of(q), std::as_bytes(std::span(tail.data(), tail.size()))}) ||
            ch.receive(m, 120000) != hostproto::Channel::Result::ok ||
            m.type() != hostproto::reply_of(static_cast<hostproto::Type>(type)) || !m.record(r))
            throw Failure{ERROR_DEVICE_NOT_CONNECTED, "The machine's simhost did not answer the request."};
        return r;
    }

private:
    fs::path root_;
    std::shared_ptr<reg::Store> registry_;
    std::optional<store::DriverStore> store_;
    bool live_ = false;
    unsigned build_ = 19045;
};

using pnputil::Installer;
using pnputil::package_inf;
using pnputil::windows_folder;
using pnputil::image_path;

// ---------------------------------------------------------------- commands

void banner() {
    say("Microsoft PnP Utility");
    say("");
}

DWORD add_driver(Machine& m, const std::u16string& path, bool install) {
    banner();
    const fs::path host = rtl::HostPath(base::to_wide(path));
    std::error_code ec;
    say(u"Adding driver package:  " + u(host.filename().string()));
    if (path.empty() || !fs::is_regular_file(host, ec))
        throw Failure{ERROR_FILE_NOT_FOUND, "Failed to add driver package: " + error_text(ERROR_FILE_NOT_FOUND)};
    if (!base::iequals(u(host.extension().string()), u".inf"))
        throw Failure{ERROR_INVALID_PARAMETER, "Failed to add driver package: Invalid INF passed as parameter."};
    InfPackage inf;
    try {
        inf = pnputil::read_inf(host.string(), m.build());
    } catch (const InfError& e) {
        throw Failure{ERROR_INVALID_DATA, "Failed to add driver package: " + error_text(ERROR_INVALID_DATA) + " (" + e.what() + ")"};
    }
    auto& ds = m.store();
    bool added = false;
    const store::Package pkg = [&] {
        try {
            return pnputil::stage_package(ds, host, m.build(), &added);
        } catch (const pnputil::InstallError& e) {
            throw Failure{e.code, "Failed to add driver package: " + e.what};
        }
    }();
    say(added ? "Driver package added successfully." : "Driver package is already imported.");
    say(field(u"Published Name", pkg.published));
    if (!install) return 0;

    // What the package installs once: its services and machine-wide values.
    Installer installer(ds, m.registry(), m.build());
    const auto first = pnputil::read_install(package_inf(pkg), inf.models.front().install, windows_folder(pkg));
    std::vector<pnputil::AddReg> global;
    for (const auto& a : first.addreg)
        if (!base::iequals(a.root, u"HKR")) global.push_back(a);
    pnputil::add_registry(m.registry(), global, {});
    for (const auto& svc : first.services) {
        if (svc.name.empty() || svc.type == 1) continue;
        pnputil::add_win32_service(m.registry(), svc);
    }
    if (!pkg.service.empty()) {
        std::u16string binary;
        DWORD start = sim::kServiceDemandStart;
        for (const auto& svc : first.services)
            if (svc.name == pkg.service) binary = svc.binary, start = svc.start;
        const sim::DriverPackage dp{pkg.service, image_path(binary), pkg.hardware_ids, start};
        std::string why;
        auto loader = m.loader();
        if (!NT_SUCCESS(loader.install(dp, &why, sim::ImageCheck::at_load)))
            throw Failure{ERROR_INVALID_DATA, "Failed to install driver package: " + why};
    }
    size_t installed = 0;
    for (auto& i : ds.instances())
        if (installer.install_on(i, pkg, inf)) ++installed;
    if (m.live() && !pkg.service.empty()) {
        std::vector<std::u16string> s{pkg.service, image_path([&] {
                                          for (const auto& svc : first.services)
                                              if (svc.name == pkg.service) return svc.binary;
                                          return std::u16string();
                                      }())};
        s.insert(s.end(), pkg.hardware_ids.begin(), pkg.hardware_ids.end());
        DWORD start = sim::kServiceDemandStart;
        for (const auto& svc : first.services)
            if (svc.name == pkg.service) start = svc.start;
        const auto r = m.request(hostproto::Type::install_driver, s, start);
        if (!NT_SUCCESS(r.status))
            throw Failure{ERROR_GEN_FAILURE, "Failed to install driver package: the machine refused the driver."};
    }
    say(installed ? "Driver package installed on matching devices." : "Driver package is not installed on any device.");
    say("");
    say(field(u"Total driver packages", u"1"));
    say(field(u"Added driver packages", added ? u"1" : u"0"));
    return 0;
}

DWORD delete_driver(Machine& m, const std::u16string& name, bool uninstall, bool force) {
    banner();
    auto& ds = m.store();
    if (!store::DriverStore::valid_published_name(name))
        throw Failure{ERROR_INVALID_PARAMETER, "Failed to delete driver package: Invalid INF passed as parameter."};
    const auto pkg = ds.package(name);
    if (!pkg) throw Failure{ERROR_FILE_NOT_FOUND, "Failed to delete driver package: " + error_text(ERROR_FILE_NOT_FOUND)};
    std::vector<store::Instance> users;
    for (const auto& i : ds.instances())
        if (i.driver == name) users.push_back(i);
    if (!users.empty() && !uninstall && !force)
        throw Failure{ERROR_BUSY, "Failed to delete driver package: One or more devices are presently installed using the specified INF."};
    DWORD result = 0;
    InfPackage inf;
    bool readable = true;
    try {
        inf = pnputil::read_inf(package_inf(*pkg), m.build());
    } catch (const InfError&) {
        readable = false;
    }
    // What the package installed machine-wide goes with it.
    if (readable && uninstall) {
        for (const auto& model : inf.models) {
            const auto in = pnputil::read_install(package_inf(*pkg), model.install, windows_folder(*pkg));
            pnputil::remove_registry(m.registry(), in.addreg);
            for (const auto& svc : in.services)
                if (!svc.name.empty() && svc.type != 1) pnputil::remove_service_key(m.registry(), svc.name);
            for (const auto& c : in.components)
                for (const auto& i : ds.instances())
                    if (i.id.starts_with(pnputil::component_prefix(c)))
                        ds.remove_instance(i.id);
        }
    }
    ds.remove_package(name);
    Installer installer(ds, m.registry(), m.build());
    for (auto& i : users) {
        auto cur = ds.instance(i.id);
        if (!cur) continue;
        ds.clear_driver(*cur);
        if (auto best = ds.best(*cur)) installer.apply(*cur, *best);
    }
    if (!pkg->service.empty()) {
        bool other = false;
        for (const auto& p : ds.packages()) other = other || base::iequals(p.service, pkg->service);
        if (!other) {
            m.loader().uninstall(pkg->service);
            if (m.live() && m.request(hostproto::Type::uninstall_driver, {pkg->service}).value > 0)
                result = kRebootRequired;
        }
    }
    say("Driver package deleted successfully.");
    return result;
}

DWORD remove_device(Machine& m, const std::u16string& id, bool subtree) {
    banner();
    auto& ds = m.store();
    say(u"Removing device:  " + id);
    if (!store::DriverStore::valid_instance_id(id))
        throw Failure{ERROR_INVALID_PARAMETER, "Failed to remove device: " + error_text(ERROR_INVALID_PARAMETER)};
    const auto dev = ds.instance(id);
    if (!dev) throw Failure{ERROR_NOT_FOUND, "Failed to remove device: " + error_text(ERROR_NOT_FOUND)};
    DWORD result = 0;
    if (subtree)
        for (const auto& child : ds.instances())
            if (pnputil::is_child_of(child, *dev)) ds.remove_instance(child.id);
    if (m.live() && dev->present) {
        const auto r = m.request(hostproto::Type::remove_device, {dev->id});
        if (!NT_SUCCESS(r.status) && r.status != STATUS_NO_SUCH_DEVICE) result = kRebootRequired;
    }
    ds.remove_instance(dev->id);
    say(result ? "Device removal pending system reboot." : "Device removed successfully.");
    return result;
}

DWORD scan_devices(Machine& m) {
    banner();
    say("Scanning for device hardware changes.");
    if (m.live()) m.request(hostproto::Type::scan_devices, {});
    say("Scan complete.");
    return 0;
}

std::u16string class_name_of(store::DriverStore& ds, const store::Instance& i) {
    if (auto p = ds.package(i.driver)) return p->class_name;
    if (i.class_guid == store::kMediaClass) return u"MEDIA";
    if (i.class_guid == store::kSoftwareComponentClass) return u"SoftwareComponent";
    if (i.class_guid == store::kExtensionClass) return u"Extension";
    return u"Unknown";
}

bool class_matches(store::DriverStore& ds, const store::Instance& i, const std::u16string& want) {
    return want.empty() || base::iequals(i.class_guid, want) || base::iequals(class_name_of(ds, i), want);
}

void print_driver(const store::Match& mt, bool installed, bool windows11) {
    // An extension is installed with the device's driver.
    const auto& p = mt.package;
    say(field(u"Driver Name", p.published, 4));
    if (store::DriverStore::valid_published_name(p.published)) say(field(u"Original Name", p.original, 4));
    say(field(u"Provider Name", p.provider, 4));
    say(field(u"Class Name", p.class_name, 4));
    say(field(u"Class GUID", p.class_guid, 4));
    say(field(u"Driver Version", p.version, 4));
    if (p.class_guid == store::kExtensionClass) say(field(u"Extension ID", p.extension_id, 4));
    // Windows 11 names the signer here.
    if (windows11) say(field(u"Signer Name", u"Dravik Test Signing", 4));
    say(field(u"Matching Device ID", mt.device_id, 4));
    say(field(u"Driver Rank", u"00FF0000", 4));
    say(field(u"Driver Status", installed ? u"Best Ranked / Installed" : u"Outranked", 4));
    say("");
}

DWORD enum_devices(Machine& m, const std::u16string& cls, const std::u16string& id, int connected, bool drivers) {
    banner();
    auto& ds = m.store();
    const bool windows11 = m.build() >= 22000;
    size_t shown = 0;
    for (const auto& i : ds.instances()) {
        if (!class_matches(ds, i, cls) || (!id.empty() && !base::iequals(i.id, id))) continue;
        if ((connected == 1 && !i.present) || (connected == 0 && i.present)) continue;
        ++shown;
        say(field(u"Instance ID", i.id));
        say(field(u"Device Description", i.description));
        say(field(u"Class Name", class_name_of(ds, i)));
        say(field(u"Class GUID", i.class_guid));
        say(field(u"Manufacturer Name", i.manufacturer));
        const bool has = !i.driver.empty();
        say(field(u"Status", !i.present ? u"Disconnected" : has ? u"Started" : u"Problem"));
        if (i.present && !has) say(field(u"Problem Code", u"28 (0x1C) [CM_PROB_FAILED_INSTALL]"));
        if (has) say(field(u"Driver Name", i.driver));
        const auto matches = drivers ? ds.matching(i) : std::vector<store::Match>{};
        if (!matches.empty()) {
            say("Matching Drivers:");
            for (const auto& mt : matches)
                print_driver(mt, mt.package.published == i.driver || (has && mt.package.class_guid == store::kExtensionClass),
                             windows11);
        } else {
            say("");
        }
    }
    if (!shown) {
        say("No devices were found on the system.");
        say("");
    }
    return 0;
}

DWORD enum_drivers(Machine& m) {
    banner();
    const auto list = m.store().packages();
    for (const auto& p : list) {
        say(field(u"Published Name", p.published));
        say(field(u"Original Name", p.original));
        say(field(u"Provider Name", p.provider));
        say(field(u"Class Name", p.class_name));
        say(field(u"Class GUID", p.class_guid));
        if (p.class_guid == store::kExtensionClass) say(field(u"Extension ID", p.extension_id));
        say(field(u"Driver Version", p.version));
        say(field(u"Signer Name", u"Dravik Test Signing"));
        say("");
    }
    if (list.empty()) {
        say("No driver packages were found on the system.");
        say("");
    }
    return 0;
}

void usage() {
    say("Microsoft PnP Utility");
    say("");
    say("PNPUTIL /add-driver <filename.inf> [/install]");
    say("PNPUTIL /delete-driver <oem#.inf> [/uninstall] [/force]");
    say("PNPUTIL /remove-device <instance ID> [/subtree]");
    say("PNPUTIL /scan-devices");
    say("PNPUTIL /enum-devices [/class <name|GUID>] [/instanceid <ID>] [/connected|/disconnected] [/drivers]");
    say("PNPUTIL /enum-drivers");
}

bool is_switch(const std::u16string& a, std::u16string_view name) {
    return a.size() == name.size() + 1 && (a[0] == u'/' || a[0] == u'-') && base::iequals(a.substr(1), name);
}

DWORD run(const std::vector<std::u16string>& args) {
    if (args.empty()) {
        usage();
        return ERROR_INVALID_PARAMETER;
    }
    const std::u16string& cmd = args[0];
    auto bad = [] { return Failure{ERROR_INVALID_PARAMETER, "Invalid command line: " + error_text(ERROR_INVALID_PARAMETER)}; };
    auto flags = [&](size_t from, std::initializer_list<std::u16string_view> allowed, std::vector<bool>* seen) {
        seen->assign(allowed.size(), false);
        for (size_t i = from; i < args.size(); ++i) {
            size_t k = 0;
            for (auto a : allowed) {
                if (is_switch(args[i], a)) {
                    (*seen)[k] = true;
                    break;
                }
                ++k;
            }
            if (k == allowed.size()) throw bad();
        }
    };
    std::vector<bool> seen;
    if (is_switch(cmd, u"add-driver")) {
        // (A host path starts with "/" too.)
        if (args.size() < 2 || is_switch(args[1], u"install")) throw bad();
        flags(2, {u"install"}, &seen);
        Machine m(base::machine_root());
        return add_driver(m, args[1], seen[0]);
    }
    if (is_switch(cmd, u"delete-driver")) {
        if (args.size() < 2 || args[1].starts_with(u"/")) throw bad();
        flags(2, {u"uninstall", u"force"}, &seen);
        Machine m(base::machine_root());
        return delete_driver(m, args[1], seen[0], seen[1]);
    }
    if (is_switch(cmd, u"remove-device")) {
        if (args.size() < 2 || args[1].starts_with(u"/")) throw bad();
        flags(2, {u"subtree"}, &seen);
        Machine m(base::machine_root());
        return remove_device(m, args[1], seen[0]);
    }
    if (is_switch(cmd, u"scan-devices")) {
        flags(1, {}, &seen);
        Machine m(base::machine_root());
        return scan_devices(m);
    }
    if (is_switch(cmd, u"enum-devices")) {
        std::u16string cls, id;
        int connected = -1;
        bool drivers = false;
        for (size_t i = 1; i < args.size(); ++i) {
            if (is_switch(args[i], u"class") && i + 1 < args.size() && !cls.size()) {
                cls = args[++i];
                if (cls.empty()) throw bad();
            } else if (is_switch(args[i], u"instanceid") && i + 1 < args.size() && !id.size()) {
                id = args[++i];
                if (id.empty()) throw bad();
            } else if (is_switch(args[i], u"connected") && connected < 0) {
                connected = 1;
            } else if (is_switch(args[i], u"disconnected") && connected < 0) {
                connected = 0;
            } else if (is_switch(args[i], u"drivers")) {
                drivers = true;
            } else {
                throw bad();
            }
        }
        Machine m(base::machine_root());
        return enum_devices(m, cls, id, connected, drivers);
    }
    if (is_switch(cmd, u"enum-drivers")) {
        flags(1, {}, &seen);
        Machine m(base::machine_root());
        return enum_drivers(m);
    }
    usage();
    return ERROR_INVALID_PARAMETER;
}

std::string quoted(const std::u16string& a) {
    std::string s = u8(a);
    if (!s.empty() && s.find_first_of(" \t\"") == std::string::npos) return s;
    std::string q = "\"";
    for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

void journal(const fs::path& root, const std::vector<std::u16string>& args, DWORD code) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return;
    fs::create_directories(root / "logs", ec);
    std::ofstream j(root / "logs" / "pnputil.log", std::ios::app);
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    j << stamp << " pnputil";
    for (const auto& a : args) j << ' ' << quoted(a);
    j << " -> " << code << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::u16string> args;
    for (int i = 1; i < argc; ++i) args.push_back(base::to_u16(std::string(argv[i])));
    DWORD code = 0;
    try {
        code = run(args);
    } catch (const Failure& f) {
        say(with_code(f.what, f.code));
        code = f.code;
    } catch (const pnputil::InstallError& e) {
        say("Failed: " + e.what);
        code = e.code;
    } catch (const InfError& e) {
        code = ERROR_INVALID_DATA;
        say(with_code(std::string("Failed: the driver package's INF is invalid (") + e.what() + ").", code));
    } catch (const reg::RegistryError& e) {
        code = ERROR_REGISTRY_CORRUPT;
        say(with_code(std::string("Failed: ") + e.what(), code));
    } catch (const std::exception& e) {
        code = ERROR_GEN_FAILURE;
        say(with_code(std::string("Failed: ") + e.what(), code));
    }
    if (code == kRebootRequired) say("System reboot is needed to complete the operation.");
    std::fwrite(out_text.data(), 1, out_text.size(), stdout);
    journal(base::machine_root(), args, code);
    ExitProcess(code);
}
