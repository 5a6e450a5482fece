// Lays down the ASIO driver's registration on the simulated PC, as the
// driver package does: the library in the system folder, its class id's
// InprocServer32 key and the ASIO driver list entry.
//   asioreg install <library file>     (the built DVASIO11-64)
//   asioreg uninstall
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "asiosdk/registration.h"
#include "win32/folders.h"

namespace {

constexpr GUID kClsid = {0xF54E9431, 0x5371, 0x4679, {0xB6, 0x41, 0x54, 0x98, 0x27, 0x23, 0x0A, 0xB3}};
constexpr char16_t kName[] = u"Tavrin ZX8";
constexpr char16_t kLibrary[] = u"C:\\Windows\\System32\\DVASIO11-64.dll";

int usage() {
    std::fprintf(stderr, "usage: asioreg install <library file> | asioreg uninstall\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::filesystem::path target = win32::host_path(kLibrary);
    std::error_code ec;
    if (std::strcmp(argv[1], "install") == 0 && argc == 3) {
        const std::filesystem::path source = std::filesystem::absolute(argv[2], ec);
        if (ec || !std::filesystem::is_regular_file(source)) {
            std::fprintf(stderr, "asioreg: no library at %s\n", argv[2]);
            return 1;
        }
        std::filesystem::create_directories(target.parent_path(), ec);
        std::filesystem::remove(target, ec);
        std::filesystem::create_symlink(source, target, ec);
        if (ec) {
            std::fprintf(stderr, "asioreg: cannot place the library: %s\n", ec.message().c_str());
            return 1;
        }
        if (LONG r = asiosdk::register_driver({kName, kClsid, u"Tavrin ZX8 ASIO", kLibrary})) {
            std::fprintf(stderr, "asioreg: registration failed (%ld)\n", static_cast<long>(r));
            return 1;
        }
        return 0;
    }
    if (std::strcmp(argv[1], "uninstall") == 0 && argc == 2) {
        if (LONG r = asiosdk::unregister_driver(kName, kClsid)) {
            std::fprintf(stderr, "asioreg: removing the registration failed (%ld)\n", static_cast<long>(r));
            return 1;
        }
        std::filesystem::remove(target, ec);
        return 0;
    }
    return usage();
}
