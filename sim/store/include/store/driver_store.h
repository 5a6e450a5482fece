// The driver store of the simulated PC: staged driver packages and the
// device instances Plug and Play has seen, kept in the machine's registry
// (shared by simhost and every program) and its root (the packages' files).
//
//   store::DriverStore ds(registry, root);
//   auto name = ds.stage(pkg, files);        // "oem0.inf": the lowest free number
//   ds.put_instance(inst);                   // simhost, at a device's arrival
//   for (auto& i : ds.instances()) ... ds.matching(i) ...
//
// Registry (below HKLM\System):
//   DriverDatabase\DriverPackages\<oemN.inf>   "OriginalName", "Provider",
//       "Class", "ClassGuid", "DriverVer" (date and version as printed),
//       "Service", "HardwareIds" and "Descriptions" (REG_MULTI_SZ, one
//       description per id), "ExtensionId", "Folder" (REG_SZ)
//   CurrentControlSet\Enum\<instance id>       "DeviceDesc", "ClassGUID",
//       "Mfg", "HardwareID" (REG_MULTI_SZ), "Present" (REG_DWORD, 1 while the
//       device is on its bus), "Driver" ("{class guid}\NNNN": its driver key)
//   CurrentControlSet\Control\Class\{class guid}\NNNN   the driver key:
//       "InfPath" (the installed package), "MatchingDeviceId", "ProviderName",
//       "DriverVersion", "DriverDesc", and what the package's INF adds
// Files: each package's folder below
//   C:\Windows\System32\DriverStore\FileRepository\<original>_<n>\ holds
//   its INF and files; C:\Windows\INF\<oemN.inf> is the published copy.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ntstatus.h"
#include "machine/registry.h"

namespace store {

inline constexpr char16_t kMediaClass[] = u"{4d36e96c-e325-11ce-bfc1-08002be10318}";
inline constexpr char16_t kExtensionClass[] = u"{e2f84ce7-8efa-411c-aa69-97454ca4cb57}";
inline constexpr char16_t kSoftwareComponentClass[] = u"{5c4c3332-344d-483c-8739-259e934c9cc8}";

struct Package {
    std::u16string published;  // "oem3.inf"
    std::u16string original;   // the INF's own file name
    std::u16string provider;
    std::u16string class_name;
    std::u16string class_guid;  // lower case
    std::u16string version;     // "06/21/2024 4.5.4.0"
    std::u16string service;     // the function driver it installs; may be empty
    std::u16string extension_id;
    std::vector<std::u16string> hardware_ids;
    std::vector<std::u16string> descriptions;  // one per hardware id
    std::u16string folder;                     // host path of its files
};

struct Instance {
    std::u16string id;
    std::u16string description;
    std::u16string class_guid;
    std::u16string manufacturer;
    std::u16string driver;      // the installed package, empty without one
    std::u16string driver_key;  // "{class guid}\NNNN", empty without one
    std::vector<std::u16string> hardware_ids;  // most specific first
    bool present = false;
};

// A package matching a device: the package and the device's id it matches.
struct Match {
    Package package;
    std::u16string device_id;
};

class DriverStore {
public:
    DriverStore(std::shared_ptr<machine::registry::Store> registry, std::filesystem::path root);

    // Host folders of the machine's Windows.
    std::filesystem::path inf_folder() const;
    std::filesystem::path repository() const;

    std::vector<Package> packages();
    std::optional<Package> package(std::u16string_view published);
    // The lowest free "oemN.inf".
    std::u16string next_published_name();
    // Copies the INF and files (host paths) into the store, publishes the
    // INF and records the package under the next free name, which it
    // returns in package.published. Nothing is left behind on a failure.
    NTSTATUS stage(Package& package, const std::filesystem::path& inf,
                   const std::vector<std::filesystem::path>& files, std::string* error);
    // Records a package that comes with Windows (published under its own
    // name, its INF already in the INF folder).
    NTSTATUS add_inbox(Package& package);
    // Removes the record, the published INF and the package's folder.
    NTSTATUS remove_package(std::u16string_view published);

    std::vector<Instance> instances();
    std::optional<Instance> instance(std::u16string_view id);
    // Writes the device's values (not its driver).
    NTSTATUS put_instance(const Instance& instance);
    // Installs the matched package on the device: a new driver key (the
    // old one goes), whose registry path below the root is returned.
    NTSTATUS set_driver(Instance& instance, const Match& match, std::u16string* key_path);
    // The device keeps no driver.
    NTSTATUS clear_driver(Instance& instance);
    // Registry path (below the root) of a device's driver key; empty without.
    static std::u16string driver_key_path(const Instance& instance);
    static std::u16string instance_key_path(std::u16string_view id);
    NTSTATUS remove_instance(std::u16string_view id);
    // Marks every instance absent (a boot, before the buses report).
    void mark_all_absent();

    // Packages whose ids match one of the device's (case-insensitive), the
    // installed one first, then in published order; each with the device's
    // most specific id it matches.
    std::vector<Match> matching(const Instance& instance);
    // The best package for a device: the one matching its most specific id
    // (of several, the newest staged); none when nothing matches.
    std::optional<Match> best(const Instance& instance, std::u16string_view class_guid = {});

    // Checks of outside names before use: an instance id of Windows' form
    // (enumerator\device\instance, printable, no quotes) and "oemN.inf".
    static bool valid_instance_id(std::u16string_view id);
    static bool valid_published_name(std::u16string_view name);
    // A published or inbox package's name: "name.inf" without a path.
    static bool valid_package_name(std::u16string_view name);

private:
    std::shared_ptr<machine::registry::Store> registry_;
    std::filesystem::path root_;
};

// The hardware ids of a PCI device from its instance id, most specific
// first ("PCI\VEN_v&DEV_d&SUBSYS_s&REV_r\..." gives four); empty for
// another bus.
std::vector<std::u16string> pci_hardware_ids(std::u16string_view instance_id);

}  // namespace store
