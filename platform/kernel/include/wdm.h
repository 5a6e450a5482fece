// The kernel as drivers include it: every Windows name of the kernel
// stand-in (executive, kernel, I/O manager, memory manager, object manager,
// processes and threads, Plug and Play, the registry, run-time library, DMA
// and interrupts, bug checks, OS version). Drivers include this header and
// <portcls.h>, never a header of kernel/ by itself.
#pragma once

#include "base/devioctl.h"
#include "base/ntstatus.h"
#include "base/types.h"
#include "kernel/bugcheck.h"
#include "kernel/dma.h"
#include "kernel/ex.h"
#include "kernel/hal.h"
#include "kernel/interrupt.h"
#include "kernel/io.h"
#include "kernel/io_interface.h"
#include "kernel/ke.h"
#include "kernel/mm.h"
#include "kernel/ntdef.h"
#include "kernel/ob.h"
#include "kernel/obref.h"
#include "kernel/pcidef.h"
#include "kernel/pnp.h"
#include "kernel/ps.h"
#include "kernel/rtl.h"
#include "kernel/rtllist.h"
#include "kernel/section.h"
#include "kernel/thread.h"
#include "kernel/version.h"
#include "kernel/zwreg.h"
