#include "base/machine_root.h"

#include <cstdlib>

namespace base {

std::filesystem::path machine_root() {
    if (const char* p = std::getenv(kMachineRootEnv); p && *p) return p;
    if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s)
        return std::filesystem::path(s) / "tavrinzx" / "machine";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/tmp") / ".local" / "state" / "tavrinzx" / "machine";
}

}  // namespace base
