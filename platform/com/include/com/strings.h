// String tables (string resources) of modules.
//
// A module declares its table once, in one of its source files:
//
//   const STRING_RESOURCE kStrings[] = {{1031, 1, "1"}, {1031, 40000, "Error ..."}};
//   static const com::StringTable kTable(kStrings);
//
// The table is registered for the module that holds it while the module is
// loaded. Texts are UTF-8 in the source; LoadStringA gives them in the
// ANSI code page, LoadStringW in UTF-16. A module's table holds each id
// in one language; a lookup takes the id in any language.
#pragma once

#include <cstddef>
#include <span>

#include "base/types.h"
#include "com/module.h"

struct STRING_RESOURCE {
    WORD Language;
    UINT Id;
    const char* Text;
};

namespace com {

class StringTable {
public:
    explicit StringTable(std::span<const STRING_RESOURCE> entries);
    ~StringTable();
    StringTable(const StringTable&) = delete;
    StringTable& operator=(const StringTable&) = delete;

private:
    HMODULE module_;
    std::span<const STRING_RESOURCE> entries_;
};

}  // namespace com

// The characters copied without the NUL (truncated to cchBufferMax - 1,
// always terminated); 0 when the module has no such string
// (ERROR_RESOURCE_NAME_NOT_FOUND) or the buffer is empty.
int LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax);
int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);
constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;
