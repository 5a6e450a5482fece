// The SPI master is not built yet: nothing claims it, so there is no claim
// list to keep.
#include "spi/spi.h"

NTSTATUS CreateSpiClaims() { return STATUS_SUCCESS; }

void FreeSpiClaims() {}
