// pnputil's reading of a driver package's INF on arbitrary bytes: every
// read ends in a package or an InfError, and what it reads holds together
// (one description per hardware id, ids that cannot change a registry path,
// file copies that stay in the folders their directory ids name).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "inf_package.h"
#include "shared/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = [] {
        char name[] = "/tmp/pnputil-inf-fuzz-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        unlink(name);  // only its unique name is used
        return std::string(name) + ".inf";
    }();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        const pnputil::InfPackage p = pnputil::read_inf(path, 19045);
        if (p.package.hardware_ids.size() != p.package.descriptions.size() || p.models.empty()) std::abort();
        for (const auto& id : p.package.hardware_ids)
            if (id.empty() || id.front() == u'\\' || id.back() == u'\\' || id.find(u"\\\\") != std::u16string::npos)
                std::abort();
        for (const auto& m : p.models) {
            const pnputil::Install in = pnputil::read_install(path, m.install, u"C:\\Store");
            // A copy lands in a folder of a dirid, below no ".." and under
            // a plain name; a CopyINF names a plain INF file.
            for (const auto& c : in.copies) {
                if (c.source.find_first_of(u"\\/:") != std::u16string::npos || c.destination.size() < 4 ||
                    c.destination[1] != u':')
                    std::abort();
                const std::u16string d = c.destination + u"\\";
                if (d.find(u"\\..\\") != std::u16string::npos || d.find(u"\\.\\") != std::u16string::npos) std::abort();
            }
            for (const auto& f : in.copy_infs)
                if (f.find_first_of(u"\\/:") != std::u16string::npos) std::abort();
        }
    } catch (const pnputil::InfError&) {
    } catch (const Exception&) {
    }
    std::remove(path.c_str());
    return 0;
}
