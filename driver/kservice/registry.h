// Registry helpers of the driver. Paths are absolute ("\Registry\Machine\...").
// Every helper runs at PASSIVE_LEVEL.
#pragma once

#include <wdm.h>

// Creates or opens parent\name with all access: parent is an open key, or
// nullptr with name an absolute path. CreateKey makes a non-volatile key,
// CreateVolatileKey a volatile one.
NTSTATUS CreateKey(HANDLE parent, PCWSTR name, PHANDLE key);
NTSTATUS CreateVolatileKey(HANDLE parent, PCWSTR name, PHANDLE key);

// Opens the key at path and creates (or opens) its volatile sub-key
// "Devices"; *key is the "Devices" key.
NTSTATUS OpenDevicesKey(PCWSTR path, PHANDLE key);
// Opens the key of the device interface (its symbolic link name) and
// creates (or opens) its volatile sub-key "State"; *key is the "State" key.
NTSTATUS OpenStateKey(PUNICODE_STRING interfaceName, PHANDLE key);

// Deletes the key at path (one without sub-keys).
NTSTATUS DeleteKeyByPath(PCWSTR path);

// STATUS_OBJECT_TYPE_MISMATCH unless the value is REG_DWORD of 4 bytes.
NTSTATUS QueryDword(HANDLE key, PCWSTR name, PULONG value);
NTSTATUS SetValue(HANDLE key, PCWSTR name, ULONG type, const void* data, ULONG size);

// Reads the value path\name into value, a buffer of size bytes holding
// the default: a REG_DWORD (size 4) or a REG_BINARY of exactly size bytes.
// Returns 1 when the value was read; 0 when it is missing, of another type
// or of another size, and the buffer then holds the default untouched.
int ReadValueDefault(PCWSTR path, PCWSTR name, PVOID value, ULONG type, ULONG size);

// The REG_DWORD value name of a card's key (the card instance's key path),
// or the default.
ULONG ReadCardValue(PCWSTR cardKeyPath, PCWSTR name, ULONG defaultValue);
NTSTATUS WriteCardValue(PCWSTR cardKeyPath, PCWSTR name, ULONG value);
