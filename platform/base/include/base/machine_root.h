// Where the simulated PC lives on the host.
#pragma once

#include <filesystem>

namespace base {

// The environment variable that names the machine root folder.
inline constexpr const char* kMachineRootEnv = "ZX8_MACHINE";

// The machine root: $ZX8_MACHINE, else $XDG_STATE_HOME/tavrinzx/machine,
// else ~/.local/state/tavrinzx/machine.
std::filesystem::path machine_root();

}  // namespace base
