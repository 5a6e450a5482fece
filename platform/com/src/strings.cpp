/*
 * Looks up strings by module and number in tables that each module registers at run time.
 * Constructing a StringTable files its entries under the module that holds them, and destroying it
 * takes them out again. Both LoadString variants search the tables of the given module, convert
 * the text found and copy as much as fits. One mutex guards the shared map for registration,
 * removal and lookup.
 */
#include "com/strings.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "base/text.h"
#include "win32/handle.h"

namespace com {
namespace {

struct Tables {
    std::mutex lock;
    // A module may register several tables. The spans only borrow the entries, so the arrays must
    // outlive their StringTable.
    std::multimap<HMODULE, std::span<const STRING_RESOURCE>> by_module;
};

Tables& tables() {
    // Built on first use, so a global StringTable can register itself during static initialization
    // whatever the order of the translation units.
    static Tables t;
    return t;
}

const char* find(HINSTANCE module, UINT id) {
    Tables& t = tables();
    std::lock_guard g(t.lock);
    auto [first, last] = t.by_module.equal_range(module);
    for (auto it = first; it != last; ++it)
        for (const STRING_RESOURCE& e : it->second)
            if (e.Id == id) return e.Text;
    return nullptr;
}

}  // namespace

StringTable::StringTable(std::span<const STRING_RESOURCE> entries)
    : module_(module_of(entries.data())), entries_(entries) {
    Tables& t = tables();
    std::lock_guard g(t.lock);
    t.by_module.emplace(module_, entries_);
}

StringTable::~StringTable() {
    Tables& t = tables();
    std::lock_guard g(t.lock);
    auto [first, last] = t.by_module.equal_range(module_);
    for (auto it = first; it != last; ++it)
        if (it->second.data() == entries_.data()) {
            // erase invalidates the iterator, so the loop must end here.
            t.by_module.erase(it);
            break;
        }
}

}  // namespace com

namespace {

template <typename Char>
int copy_out(const std::basic_string<Char>& s, Char* buffer, int cch) {
    // cch includes the terminator and must be at least 1, or the subtraction wraps. Six characters
    // with cch 3 give n = 2, a zero at index 2 and the result 2.
    size_t n = std::min(s.size(), static_cast<size_t>(cch - 1));
    for (size_t i = 0; i < n; ++i) buffer[i] = s[i];
    buffer[n] = 0;
    return static_cast<int>(n);
}

}  // namespace

int LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax) {
    if (!lpBuffer || cchBufferMax <= 0) return 0;
    const char* text = com::find(hInstance, uID);
    if (!text) {
        lpBuffer[0] = 0;
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    return copy_out(base::to_codepage(base::to_u16(text), 1252), lpBuffer, cchBufferMax);
}

int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
    if (!lpBuffer || cchBufferMax <= 0) return 0;
    const char* text = com::find(hInstance, uID);
    if (!text) {
        lpBuffer[0] = 0;
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    return copy_out(base::to_u16(text), lpBuffer, cchBufferMax);
}
