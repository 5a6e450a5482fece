/*
 * Keeps string atoms as reference-counted slots in a vector, where the index plus kFirst is the
 * atom, and answers "#number" names by arithmetic without a slot. add and find first let settled
 * decide what needs no table, then take lock_ and search by folded spelling. remove gives a
 * reference back, while name and entries report the spelling of the add that filled the slot.
 * Freed slots are used again, so a number can later stand for another string.
 */
#include "atoms.h"

#include "base/winerror.h"
#include "win32/atom.h"

namespace sim {

namespace {

std::u16string fold(std::u16string_view s) {
    std::u16string f(s);
    // Both ranges lie 0x20 above their capitals: 0xE9 becomes 0xC9. 0xF7 is the division sign,
    // which would otherwise turn into the multiplication sign 0xD7.
    for (char16_t& c : f) {
        // Windows-1252's letters compare without case too.
        if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) c = static_cast<char16_t>(c - 0x20);
    }
    return f;
}

// What add and find check first: true when the name settles the call, an
// integer atom (*atom its number) or a name out of bounds (*error).
bool settled(std::u16string_view name, WORD* atom, DWORD* error) {
    *atom = 0;
    *error = 0;
    if (const int n = AtomTable::integer_atom(name)) {
        if (n < 0)
            *error = ERROR_INVALID_PARAMETER;
        else
            *atom = static_cast<WORD>(n);
        return true;
    }
    if (name.empty() || name.size() > kMaxAtomChars) *error = ERROR_INVALID_PARAMETER;
    return *error != 0;
}

}  // namespace

int AtomTable::integer_atom(std::u16string_view name) {
    if (name.size() < 2 || name[0] != u'#') return 0;
    long v = 0;
    for (char16_t c : name.substr(1)) {
        if (c < u'0' || c > u'9') return 0;
        v = v * 10 + (c - u'0');
        // Checked after each digit, so v cannot overflow however long the name is; "#65536" ends
        // here.
        if (v > 0xFFFF) return -1;
    }
    // "#0" is out of range like "#49152" (MAXINTATOM), while "#49151" is the highest integer atom.
    return v >= 1 && v < MAXINTATOM ? static_cast<int>(v) : -1;
}

DWORD AtomTable::add(std::u16string_view name, WORD* atom) {
    if (DWORD error = 0; settled(name, atom, &error)) return error;
    const std::u16string f = fold(name);
    std::lock_guard g(lock_);
    size_t free_slot = slots_.size();
    for (size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].references && slots_[i].folded == f) {
            ++slots_[i].references;
            *atom = static_cast<WORD>(kFirst + i);
            return 0;
        }
        // The first free slot is only remembered, because the same string may still stand in a
        // later one.
        if (!slots_[i].references && free_slot == slots_.size()) free_slot = i;
    }
    if (free_slot == slots_.size()) {
        if (slots_.size() >= kSlots) return ERROR_NOT_ENOUGH_MEMORY;
        slots_.emplace_back();
    }
    slots_[free_slot] = Slot{std::u16string(name), f, 1};
    *atom = static_cast<WORD>(kFirst + free_slot);
    return 0;
}

DWORD AtomTable::find(std::u16string_view name, WORD* atom) const {
    if (DWORD error = 0; settled(name, atom, &error)) return error;
    const std::u16string f = fold(name);
    std::lock_guard g(lock_);
    for (size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i].references && slots_[i].folded == f) {
            *atom = static_cast<WORD>(kFirst + i);
            return 0;
        }
    return ERROR_FILE_NOT_FOUND;
}

DWORD AtomTable::remove(WORD atom) {
    if (atom == 0) return ERROR_INVALID_HANDLE;
    if (atom < MAXINTATOM) return 0;
    std::lock_guard g(lock_);
    // Atoms below MAXINTATOM, the same 0xC000 as kFirst, have returned already, so this cannot
    // wrap.
    const size_t i = atom - kFirst;
    if (i >= slots_.size() || !slots_[i].references) return ERROR_INVALID_HANDLE;
    // The slot is emptied in place; erasing it would renumber the atoms after it.
    if (--slots_[i].references == 0) slots_[i] = Slot{};
    return 0;
}

DWORD AtomTable::name(WORD atom, std::u16string* out) const {
    out->clear();
    if (atom == 0) return ERROR_INVALID_HANDLE;
    if (atom < MAXINTATOM) {
        const std::string digits = std::to_string(atom);
        // Filling with '#' leaves the sign in front once the digits are written from index 1: 123
        // gives "#123".
        out->assign(digits.size() + 1, u'#');
        for (size_t i = 0; i < digits.size(); ++i) (*out)[i + 1] = static_cast<char16_t>(digits[i]);
        return 0;
    }
    std::lock_guard g(lock_);
    const size_t i = atom - kFirst;
    if (i >= slots_.size() || !slots_[i].references) return ERROR_INVALID_HANDLE;
    *out = slots_[i].name;
    return 0;
}

std::vector<AtomTable::Entry> AtomTable::entries() const {
    std::lock_guard g(lock_);
    std::vector<Entry> out;
    for (size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i].references) out.push_back({static_cast<WORD>(kFirst + i), slots_[i].name, slots_[i].references});
    return out;
}

}  // namespace sim
