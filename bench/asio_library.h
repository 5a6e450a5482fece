// The ASIO driver library laid down and registered as the driver package
// does, for a benchmark that hosts it through COM (the build path ZX_DVASIO11: the built
// library).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "asiosdk/registration.h"
#include "base/winerror.h"
#include "win32/folders.h"

namespace asio_library {

inline constexpr GUID kClsid = {0xF54E9431, 0x5371, 0x4679, {0xB6, 0x41, 0x54, 0x98, 0x27, 0x23, 0x0A, 0xB3}};

bool install(const char* built);

// The machine's simhost serving root and the library installed, else the
// benchmark skipped with the reason.
template <class Host, class State>
bool ready(Host& host, const std::filesystem::path& root, const char* built, State& state) {
    if (!host.wait_for("simhost: serving " + root.string())) {
        state.SkipWithError("simhost did not start");
        return false;
    }
    if (!install(built)) {
        state.SkipWithError("the driver's registration");
        return false;
    }
    return true;
}

inline bool install(const char* built) {
    const std::filesystem::path system = win32::host_path(u"C:\\Windows\\System32");
    std::error_code ec;
    std::filesystem::create_directories(system, ec);
    std::filesystem::remove(system / "DVASIO11-64.dll", ec);
    std::filesystem::create_symlink(built, system / "DVASIO11-64.dll", ec);
    return !ec && asiosdk::register_driver({u"Tavrin ZX8", kClsid, u"Tavrin ZX8 ASIO",
                                            u"C:\\Windows\\System32\\DVASIO11-64.dll"}) == ERROR_SUCCESS;
}

inline void remove() { asiosdk::unregister_driver(u"Tavrin ZX8", kClsid); }

// A fresh machine root for this process, which becomes a program of it.
inline std::filesystem::path make_root(const std::string& name) {
    auto root = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    setenv("ZX8_MACHINE", root.c_str(), 1);
    return root;
}

}  // namespace asio_library
