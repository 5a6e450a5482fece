// What pnputil reads from a driver package's INF file: the package's
// identity, its models (hardware ids with their descriptions and install
// sections) and, per install section, the services, registry additions
// and software components it installs.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "store/driver_store.h"

class TDvMemIniFile;

namespace pnputil {

// A content error of the INF, with the reason.
class InfError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Model {
    std::u16string description;
    std::u16string install;  // the install section, as decorated in the file
    std::u16string hardware_id;
};

struct AddReg {
    std::u16string root;  // "HKLM", "HKCR" or "HKR"
    std::u16string subkey;
    std::u16string name;
    unsigned flags = 0;
    std::u16string data;  // resolved, before the type conversion
};

struct Service {
    std::u16string name;  // empty: a null service
    std::u16string display_name;
    unsigned type = 1;
    unsigned start = 3;
    unsigned error_control = 1;
    std::u16string binary;  // resolved Windows path
};

struct Component {
    std::u16string name;
    std::u16string component_id;
    std::u16string description;
};

// A file of the package copied at install: its name in the package and
// the Windows path of the copy.
struct FileCopy {
    std::u16string source;
    std::u16string destination;
};

struct Install {
    std::vector<AddReg> addreg;
    std::vector<Service> services;
    std::vector<Component> components;
    std::vector<FileCopy> copies;            // CopyFiles, through [DestinationDirs]
    std::vector<std::u16string> copy_infs;   // CopyINF: INF files of the package staged with it
};

struct InfPackage {
    store::Package package;  // published and folder still empty
    std::vector<Model> models;
    std::vector<std::u16string> files;  // of [SourceDisksFiles]
};

// Reads the INF at the host path; build is the machine's Windows build
// (it picks the models section). Throws InfError.
InfPackage read_inf(const std::string& host_path, unsigned build);
// The install section's directives; dirid 13 resolves to store_folder (a
// Windows path). Throws InfError.
Install read_install(const std::string& host_path, const std::u16string& section, const std::u16string& store_folder);

// "HKLM,Software\x,Name,0x10001,1" split at commas outside double quotes,
// each field trimmed and unquoted.
std::vector<std::u16string> split_fields(std::u16string_view line);

}  // namespace pnputil
