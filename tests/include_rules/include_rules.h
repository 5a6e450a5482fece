// What the deliverables' sources may include. A Windows build swaps the
// platform layer, so a deliverable reaches it only through the headers a
// Windows build has: <windows.h> (Win32 and COM), <wdm.h> (the kernel),
// <portcls.h> (the port class) and what they include by name, the ASIO
// driver interface ("asiosdk/asio.h") and the GUI class library ("ui/").
// It includes no POSIX header and no header of the stand-in's internals or
// of the simulated PC (sim/, tools/). Sources under a "tests" folder are not
// part of a deliverable and are not checked.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace layout {

// The deliverables' folders, relative to the source root.
extern const std::vector<std::string> kDeliverables;

struct IncludeViolation {
    std::string file;    // relative to the source root
    int line = 0;
    std::string header;  // as the include names it
    std::string reason;  // "POSIX header" or "stand-in header"
};

// Every include of a deliverable's source under root that breaks the rules.
std::vector<IncludeViolation> find_include_violations(const std::filesystem::path& root);

std::string describe(const IncludeViolation& v);

}  // namespace layout
