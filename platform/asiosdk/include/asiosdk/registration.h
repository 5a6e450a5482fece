// The registration a driver package writes for an ASIO driver, and the
// list hosts read to find the installed drivers:
//
//   HKEY_CLASSES_ROOT\CLSID\{clsid}                 (default) = description
//     InprocServer32                                (default) = library path,
//                                                   "ThreadingModel" = "Apartment"
//   HKEY_LOCAL_MACHINE\SOFTWARE\ASIO\<name>         "CLSID" = "{clsid}",
//                                                   "Description" = description
#pragma once

#include <string>
#include <vector>

#include "base/types.h"

namespace asiosdk {

struct DriverRegistration {
    std::u16string name;         // key name in the ASIO driver list
    GUID clsid{};
    std::u16string description;  // what hosts show
    std::u16string library;      // the in-process server's path ("C:\...")
};

// ERROR_SUCCESS, or the first registry error (what was written stays).
LONG register_driver(const DriverRegistration& driver);
// Removes both keys; ERROR_SUCCESS also when they were not there.
LONG unregister_driver(const std::u16string& name, const GUID& clsid);

struct InstalledDriver {
    std::u16string name;
    GUID clsid{};
    std::u16string description;
};
// Every sub-key of the ASIO driver list with a readable "CLSID" value, in
// the registry's key order; keys without one are left out.
std::vector<InstalledDriver> installed_drivers();

}  // namespace asiosdk
