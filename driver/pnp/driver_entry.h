// The driver's entry point, as the loader calls it.
#pragma once

#include "kernel/io.h"

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
