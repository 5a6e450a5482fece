// Pages of simhost's own that its client has not mapped: an address that
// is the host's and no memory of the client's, and its bytes as simhost
// has them.
#pragma once

#include <sys/mman.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/checked_copy.h"

namespace hostpages {

struct Range {
    uintptr_t lo, hi;
    std::string perms, name;
};

inline std::vector<Range> maps_of(const std::string& pid) {
    std::vector<Range> out;
    std::ifstream in("/proc/" + pid + "/maps");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        Range r;
        std::string span, offset, dev, inode;
        l >> span >> r.perms >> offset >> dev >> inode;
        std::getline(l >> std::ws, r.name);
        const size_t dash = span.find('-');
        r.lo = std::stoull(span.substr(0, dash), nullptr, 16);
        r.hi = std::stoull(span.substr(dash + 1), nullptr, 16);
        out.push_back(r);
    }
    return out;
}

// A writable page at the top of the host's stack (its arguments and
// environment: bytes that stay as they are) that this process has not
// mapped; nullptr when there is none.
inline void* host_only_page(pid_t host) {
    const auto mine = maps_of("self");
    for (const Range& r : maps_of(std::to_string(host))) {
        if (r.name != "[stack]" || r.perms.rfind("rw", 0) != 0) continue;
        const uintptr_t page = r.hi - 4096;
        bool taken = false;
        for (const Range& m : mine) taken = taken || (page < m.hi && m.lo < page + 4096);
        if (!taken) return reinterpret_cast<void*>(page);
    }
    return nullptr;
}

// The host's 4096 bytes at the page ("" when they cannot be read).
inline std::string bytes_of(pid_t host, void* page) {
    std::string b(4096, '\0');
    iovec local{b.data(), b.size()}, remote{page, b.size()};
    return base::vm_readv(host, &local, 1, &remote, 1) == ssize_t(b.size()) ? b : std::string();
}

// Above every user address: under AddressSanitizer no shadow byte stands
// for it either.
inline void* const kKernelHalf = reinterpret_cast<void*>(0xFFFF800000010000ull);

// A page of this process that no access reaches.
inline void* no_access_page() {
    static void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return page;
}

// Every address a request of this process must not reach, beside the
// host's own page.
struct BadAddress {
    const char* what;
    void* at;
};
inline std::vector<BadAddress> bad_addresses(void* host_only) {
    return {{"kernel half", kKernelHalf},
            {"no access", no_access_page()},
            {"host-only", host_only},
#if !defined(__SANITIZE_THREAD__)
            // AddressSanitizer's shadow in its builds (mapped, and no
            // memory of the program's), else nothing at all.
            {"a sanitizer's shadow", reinterpret_cast<void*>(0x100000000000ull)},
#endif
    };
}

}  // namespace hostpages
