// What the taskbar unit determined of the shell, for its tests.
#pragma once

#include "base/types.h"

namespace taskbar_state {

// The icon record's size in use and the shell version (major * 100 +
// minor); both 0 before the first icon call.
DWORD RecordSize();
int ShellVersion();

}  // namespace taskbar_state
