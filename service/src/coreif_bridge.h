// The core-interface library as the service's port calls it, in words of
// its own (the library's and the port's records share names, so no unit
// sees both): card handles as integers, the event record as 172 bytes.
#pragma once

#include <cstdint>

#include "base/types.h"

namespace svccoreif {

using Callback = void (*)(void* user, uintptr_t card, DWORD event, const void* info);

int Init(DWORD* version);
int Register(Callback callback, void* user, DWORD flag);
int Unregister(Callback callback, void* user);
int Done();

}  // namespace svccoreif
