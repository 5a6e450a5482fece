// Modules built into the platform (LoadLibraryW of their file name reaches
// them without a file): shell32.dll with its DllGetVersion.
#pragma once

#include <string_view>

#include "base/types.h"
#include "com/module.h"

namespace win32 {

struct BuiltinModule {
    const char16_t* file_name;  // "shell32.dll"
    // The export of that name; nullptr for none.
    FARPROC (*export_of)(const char* name);
};

// The built-in module a LoadLibraryW name names: its file name (after the
// last '\' or '/'), with or without ".dll", compared without case; nullptr
// for none.
const BuiltinModule* builtin_module(std::u16string_view name);

}  // namespace win32
