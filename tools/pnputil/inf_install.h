// What installing a driver package on the simulated PC does, shared by
// pnputil and simhost (a device Plug and Play finds gets what a first
// install gives it): staging a package with its files, installing it on a
// device (its driver key, registry additions, file copies, the INF files it
// brings along and the software components an extension adds), and the
// registry and service helpers that installing and deleting use.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/winerror.h"
#include "inf_package.h"
#include "machine/registry.h"
#include "store/driver_store.h"

namespace pnputil {

// A failure with its Windows error code and message.
struct InstallError {
    DWORD code;
    std::string what;
};

void add_registry(machine::registry::Store& s, const std::vector<AddReg>& list, const std::u16string& hkr);
// Deletes the values the list wrote, and keys that are empty afterwards.
void remove_registry(machine::registry::Store& s, const std::vector<AddReg>& list);
void add_win32_service(machine::registry::Store& s, const Service& svc);
void remove_service_key(machine::registry::Store& s, const std::u16string& name);
// "C:\Windows\System32\drivers\x.sys" as an image path: "\SystemRoot\System32\drivers\x.sys".
std::u16string image_path(const std::u16string& binary);

// The staged INF of a package (host path) and its folder as a Windows path.
std::string package_inf(const store::Package& p);
std::u16string windows_folder(const store::Package& p);

// The instance id prefix of the components an extension's component adds.
std::u16string component_prefix(const Component& c);
bool is_child_of(const store::Instance& child, const store::Instance& parent);

// Stages the INF at the host path with the files it names, or finds the
// same package already staged (*added false). Throws InstallError.
store::Package stage_package(store::DriverStore& ds, const std::filesystem::path& inf, unsigned build, bool* added);

class Installer {
public:
    Installer(store::DriverStore& ds, machine::registry::Store& registry, unsigned build)
        : ds_(ds), registry_(registry), build_(build) {}

    // Installs the package on the device when it is the device's best (or
    // an extension of it); true when it did.
    bool install_on(store::Instance& i, const store::Package& p, const InfPackage& inf);
    // Installs the matched package as the device's driver.
    void apply(store::Instance& i, const store::Match& mt);
    // A device Plug and Play found: its best driver and every extension
    // that matches it, as at first install.
    void install_device(store::Instance& i);

private:
    // The section's file copies and the INF files it brings along.
    void carry_out(const Install& in, const store::Package& p);

    store::DriverStore& ds_;
    machine::registry::Store& registry_;
    unsigned build_;
};

}  // namespace pnputil
