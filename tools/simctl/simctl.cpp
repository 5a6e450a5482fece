// simctl: drives the simulated PC from outside. Session commands:
//   simctl logon | logoff | lock | unlock     the console session's user
//   simctl sessions                           prints the console session
// The machine is the one ZX8_MACHINE names (its registry), as for every
// program of the simulated PC. Exit code 0 done, 1 the step does not apply
// (for example logoff without a user), 2 usage or an unusable machine.
#include <cstdio>
#include <cstring>
#include <string>

#include "base/machine_root.h"
#include "base/text.h"
#include "machine/description.h"
#include "machine/registry.h"
#include "win32/wts.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: simctl logon|logoff|lock|unlock|sessions\n");
        return 2;
    }
    try {
        machine::set_description(machine::Description::load(base::machine_root()));
        machine::registry::current();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "simctl: %s\n", e.what());
        return 2;
    }
    const std::string cmd = argv[1];
    if (cmd == "sessions") {
        auto s = win32::sessions::console();
        if (!s) {
            std::printf("no console session\n");
            return 1;
        }
        std::printf("console session %u: %s%s\n", s->id, s->user.empty() ? "(nobody)" : base::to_utf8(s->user).c_str(),
                    s->locked ? " (locked)" : "");
        return 0;
    }
    bool ok;
    if (cmd == "logon")
        ok = win32::sessions::logon();
    else if (cmd == "logoff")
        ok = win32::sessions::logoff();
    else if (cmd == "lock")
        ok = win32::sessions::lock();
    else if (cmd == "unlock")
        ok = win32::sessions::unlock();
    else {
        std::fprintf(stderr, "simctl: unknown command '%s'\n", argv[1]);
        return 2;
    }
    if (!ok) std::fprintf(stderr, "simctl: %s does not apply now\n", argv[1]);
    return ok ? 0 : 1;
}
