// The global atom table of the user's session (win32/atom.h).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.h"

namespace sim {

class AtomTable {
public:
    static constexpr WORD kFirst = 0xC000;
    static constexpr size_t kSlots = 0x10000 - kFirst;

    // Win32 errors as win32/atom.h says.
    DWORD add(std::u16string_view name, WORD* atom);
    DWORD find(std::u16string_view name, WORD* atom) const;
    DWORD remove(WORD atom);
    DWORD name(WORD atom, std::u16string* out) const;
    // The string atoms that stand, with their references.
    struct Entry {
        WORD atom = 0;
        std::u16string name;
        uint32_t references = 0;
    };
    std::vector<Entry> entries() const;

    // An integer atom's number ("#123": 123; 0 for a name that is none,
    // -1 for one out of range).
    static int integer_atom(std::u16string_view name);

private:
    struct Slot {
        std::u16string name;
        std::u16string folded;
        uint32_t references = 0;
    };
    mutable std::mutex lock_;
    std::vector<Slot> slots_;  // index + kFirst is the atom; references 0: free
};

}  // namespace sim
