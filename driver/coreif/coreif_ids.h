// The identity of a card's core-interface device interface.
#pragma once

#include "base/types.h"

// {77B07877-B274-4EB8-A50A-C65B89898459}
inline constexpr GUID GUID_DEVINTERFACE_COREIF = {0x77B07877, 0xB274, 0x4EB8,
                                                  {0xA5, 0x0A, 0xC6, 0x5B, 0x89, 0x89, 0x84, 0x59}};
inline constexpr char16_t COREIF_REFERENCE_STRING[] = u"{8AABA140-29B9-407a-B57B-E27237A831E4}";
