// What a PCI function driver sees of the bus: the configuration space and
// its selector in IRP_MN_READ_CONFIG / IRP_MN_WRITE_CONFIG. (The bus itself,
// its slots and functions, is kernel/pci.h.)
#pragma once

#include "kernel/ntdef.h"

// Configuration space selector of IRP_MN_READ_CONFIG / IRP_MN_WRITE_CONFIG.
constexpr ULONG PCI_WHICHSPACE_CONFIG = 0;
constexpr ULONG PCI_WHICHSPACE_ROM = 0x52696350;

constexpr ULONG PCI_COMMON_HDR_LENGTH = 64;
constexpr ULONG PCI_CONFIG_SPACE_LENGTH = 256;
