// The driver loader of the simulated PC: binds drivers to devices from the
// machine's registry, as Windows' service control and Plug and Play do.
//
//   sim::register_builtin_module(u"tavrinzx8.sys", DriverEntry);   // linked into the host
//   sim::DriverLoader loader(registry, root);
//   loader.install({u"tavrinzx8", u"\\SystemRoot\\System32\\drivers\\tavrinzx8.sys", ids});
//   loader.bind_present_devices();    // devices without a driver that now match get it
//
// What an installed driver is, in the registry (HKLM\System):
//   CurrentControlSet\Services\<service>   Type 1 (kernel driver), Start,
//       ErrorControl 1, ImagePath (REG_EXPAND_SZ)
//   DriverDatabase\DeviceIds\<hardware id> "Service" (REG_SZ): the driver of
//       devices with that id (a later install of the id takes it over)
//
// Images: an ImagePath's file name ("tavrinzx8.sys") names a module linked
// into the host when one is registered by that name (case-insensitive);
// otherwise the path names a driver module (a shared object exporting
// DriverEntry) as Windows reads an ImagePath: "\SystemRoot\...",
// "%SystemRoot%\..." and relative paths lie in C:\Windows, "X:\..." on the
// machine's drive X (<root>/drive_x), and an absolute host path ("/...")
// names a module of the host itself. A service without ImagePath has
// Windows' default image, "System32\drivers\<service>.sys".
//
// At boot (load_services): every kernel-driver service with Start 0 to 2 is
// loaded at once, in name order; every service that device ids name is
// registered with the PnP manager, which loads it when a device of it
// arrives. A driver whose image cannot be resolved is reported in the
// returned loads and leaves the others be.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ntstatus.h"
#include "base/types.h"
#include "machine/registry.h"

struct DRIVER_OBJECT;
struct UNICODE_STRING;

namespace sim {

// A driver's entry point (PDRIVER_INITIALIZE); this header stays free of
// the kernel's, so that programs that boot a machine can use it with Win32's.
using DriverEntryPoint = NTSTATUS (*)(DRIVER_OBJECT* DriverObject, UNICODE_STRING* RegistryPath);

inline constexpr DWORD kServiceBootStart = 0;
inline constexpr DWORD kServiceAutoStart = 2;
inline constexpr DWORD kServiceDemandStart = 3;

// A driver module linked into the host, found by its image's file name.
void register_builtin_module(std::u16string image_name, DriverEntryPoint entry);
// The same for a service with the default image "<service>.sys".
void register_builtin_driver(std::u16string_view service, DriverEntryPoint entry);

// What a driver package installs: its service and the hardware ids its INF
// declares.
struct DriverPackage {
    std::u16string service;
    std::u16string image_path;  // empty: the default image
    std::vector<std::u16string> hardware_ids;
    DWORD start = kServiceDemandStart;
};

struct DriverLoad {
    std::u16string service;
    std::string source;  // "built-in <image>" or the module's host path
    NTSTATUS status = STATUS_SUCCESS;
    std::string error;  // why the image could not be used
};

// When install checks the driver's image: at once, or when the driver
// loads (an install on a stopped machine, whose host has its built-in
// modules only when it runs).
enum class ImageCheck { now, at_load };

class DriverLoader {
public:
    DriverLoader(std::shared_ptr<machine::registry::Store> registry, std::filesystem::path root);

    // Writes the service key and the device ids, and (with a booted kernel)
    // registers the driver with the PnP manager. STATUS_INVALID_PARAMETER
    // for an empty or malformed service name or hardware id (the message
    // in *error); a registry failure's status otherwise.
    NTSTATUS install(const DriverPackage& package, std::string* error = nullptr, ImageCheck check = ImageCheck::now);
    // Removes the service's device ids and its service key, and its PnP
    // registration; STATUS_OBJECT_NAME_NOT_FOUND when it is not installed.
    NTSTATUS uninstall(std::u16string_view service);

    // The boot step described above.
    std::vector<DriverLoad> load_services();
    // Offers every present device that has no driver to the PnP manager
    // again (after an install); returns how many got one.
    size_t bind_present_devices();

    // The hardware ids bound to the service, as installed.
    std::vector<std::u16string> hardware_ids(std::u16string_view service);

    // The entry of a service's image, or nullptr with the reason in *load.
    DriverEntryPoint resolve(std::u16string_view service, DriverLoad* load);

private:
    std::filesystem::path image_host_path(std::u16string_view image) const;
    DriverEntryPoint resolve_image(std::u16string_view service, std::u16string image, DriverLoad* load);

    std::shared_ptr<machine::registry::Store> registry_;
    std::filesystem::path root_;
};

}  // namespace sim
