// The SPI master of the card's FPGA: the driver-wide claim list.
#pragma once

#include "kernel/ntdef.h"

NTSTATUS CreateSpiClaims();
void FreeSpiClaims();
