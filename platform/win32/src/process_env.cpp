// The environment block of the process.
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/build_paths.h"
#include "base/text.h"
#include "process_internal.h"
#include "win32/process.h"

extern char** environ;

namespace win32 {
namespace {

// A UTF-16 copy of the host environment that the Win32 calls use in its place. find() and
// load_locked() expect the caller to hold m, and an iterator from find() is good only while it is
// held.
struct Environment {
    std::mutex m;
    bool loaded = false;
    std::vector<std::pair<std::u16string, std::u16string>> vars;  // m

    using Vars = std::vector<std::pair<std::u16string, std::u16string>>;
    Vars::iterator find(std::u16string_view name) {
        for (auto it = vars.begin(); it != vars.end(); ++it)
            if (base::iequals(it->first, name)) return it;
        return vars.end();
    }
    void load_locked() {
        if (loaded) return;
        loaded = true;
        for (char** e = environ; e && *e; ++e) {
            std::string_view entry(*e);
            // The search starts at 1 so that a name may begin with "=": "=C:=C:\dir" splits into
            // "=C:" and "C:\dir". Entries without a separator are skipped.
            const size_t eq = entry.find('=', 1);
            if (eq == std::string_view::npos) continue;
            const std::u16string name = base::to_u16(entry.substr(0, eq));
            // The exit-code variable stays hidden, so the program neither sees it nor passes its
            // own descriptor number on. Of names that differ only in case, the first is kept.
            if (base::iequals(name, base::to_u16(std::string_view(kExitCodeFdEnv))) || find(name) != vars.end())
                continue;
            vars.emplace_back(name, base::to_u16(entry.substr(eq + 1)));
        }
        if (find(u"SystemRoot") == vars.end()) vars.emplace_back(u"SystemRoot", u"C:\\Windows");
        // The build's command interpreter, when the program runs from the build.
        const char* com_spec = base::find_build_path("ZX_DEFAULT_COMSPEC");
        if (find(u"ComSpec") == vars.end() && com_spec)
            vars.emplace_back(u"ComSpec", base::to_u16(std::string_view(com_spec)));
    }
};

Environment& environment() {
    static Environment* e = new Environment;  // outlives static destructors
    return *e;
}

}  // namespace

std::vector<std::string> environment_for_child() {
    auto& e = environment();
    std::lock_guard g(e.m);
    e.load_locked();
    std::vector<std::string> out;
    // The spare slot leaves room for the exit-code entry that CreateProcessW appends.
    out.reserve(e.vars.size() + 1);
    for (const auto& [name, value] : e.vars) out.push_back(base::to_utf8(name) + "=" + base::to_utf8(value));
    return out;
}

}  // namespace win32

DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize) {
    if (!lpName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto& e = win32::environment();
    std::u16string value;
    {
        std::lock_guard g(e.m);
        e.load_locked();
        auto it = e.find(std::u16string_view(lpName, base::wcslen16(lpName)));
        if (it == e.vars.end()) {
            SetLastError(ERROR_ENVVAR_NOT_FOUND);
            return 0;
        }
        value = it->second;
    }
    // For the value "abc", a size of 3 returns 4 and leaves the buffer alone; a size of 4 copies
    // the text and returns 3.
    if (!lpBuffer || nSize <= value.size()) return static_cast<DWORD>(value.size() + 1);
    value.copy(lpBuffer, value.size());
    lpBuffer[value.size()] = 0;
    // An empty value returns 0, just as a failure does; the cleared last error tells them apart.
    if (value.empty()) SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(value.size());
}

BOOL SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue) {
    const std::u16string_view name = lpName ? std::u16string_view(lpName, base::wcslen16(lpName)) : u"";
    // The same rule as in loading: "=" is allowed only as the first character of a name.
    if (name.empty() || name.find(u'=', 1) != std::u16string_view::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto& e = win32::environment();
    std::lock_guard g(e.m);
    e.load_locked();
    auto it = e.find(name);
    if (!lpValue) {
        // Removing a variable that does not exist also counts as success.
        if (it != e.vars.end()) e.vars.erase(it);
        return TRUE;
    }
    std::u16string value(lpValue, base::wcslen16(lpValue));
    // An existing entry keeps the spelling of its name; only the value is replaced. The host's
    // environ is not touched.
    if (it != e.vars.end())
        it->second = std::move(value);
    else
        e.vars.emplace_back(std::u16string(name), std::move(value));
    return TRUE;
}
