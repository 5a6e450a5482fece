// The driver's library laid down as its package does (the file under
// System32 and the ASIO registration), and COM around a test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "asiosdk/asio.h"
#include "asiosdk/registration.h"
#include "com/module.h"
#include "com/objbase.h"
#include "win32/folders.h"
#include "base/build_paths.h"

namespace installed_driver {

inline constexpr GUID kClsid = {0xF54E9431, 0x5371, 0x4679, {0xB6, 0x41, 0x54, 0x98, 0x27, 0x23, 0x0A, 0xB3}};

// Call with ASSERT_NO_FATAL_FAILURE.
inline void Install() {
    std::filesystem::path dir = win32::host_path(u"C:\\Windows\\System32");
    std::filesystem::create_directories(dir);
    std::filesystem::remove(dir / "DVASIO11-64.dll");
    std::filesystem::create_symlink(base::build_path("ZX_DVASIO11"), dir / "DVASIO11-64.dll");
    ASSERT_EQ(asiosdk::register_driver(
                  {u"Tavrin ZX8", kClsid, u"Tavrin ZX8 ASIO", u"C:\\Windows\\System32\\DVASIO11-64.dll"}),
              ERROR_SUCCESS);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
}

// Every object released: the library unloads.
inline void Uninstall() {
    CoFreeUnusedLibraries();
    EXPECT_EQ(GetModuleHandleA("DVASIO11-64"), nullptr) << "every object released: the library unloads";
    CoUninitialize();
}

// What hosts do: the class id from the driver list, then the object.
inline IASIO* Open(HRESULT expect = S_OK) {
    auto drivers = asiosdk::installed_drivers();
    EXPECT_EQ(drivers.size(), 1u);
    if (drivers.empty()) return nullptr;
    IASIO* asio = nullptr;
    EXPECT_EQ(CoCreateInstance(drivers[0].clsid, nullptr, CLSCTX_INPROC_SERVER, drivers[0].clsid,
                               reinterpret_cast<void**>(&asio)),
              expect);
    return asio;
}

// Stops and releases the object whatever the test's end (a failed
// assertion too).
struct Release {
    IASIO* asio;
    ~Release() {
        if (!asio) return;
        asio->stop();
        asio->disposeBuffers();
        asio->Release();
    }
};

}  // namespace installed_driver
