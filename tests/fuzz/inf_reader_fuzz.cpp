// The INF reader on arbitrary bytes: loading in every encoding, every read
// the driver information uses, writing back (what is read back must be
// what was written), and the driver information itself.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/text.h"
#include "setup/DrvInfo.h"
#include "setup/DvIniFiles.h"

namespace {

using rtl::TStringList;

struct Snapshot {
    TStringList sections;
    std::vector<TStringList> pairs;
};

Snapshot snapshot(TDvMemIniFile& ini) {
    Snapshot s;
    ini.ReadSections(s.sections);
    for (const auto& name : s.sections) {
        TStringList names, values;
        ini.ReadSectionNames(name, names);
        ini.ReadSectionValues(name, values);
        if (names.size() != values.size()) std::abort();
        for (size_t i = 0; i < names.size(); ++i) {
            // Every listed key answers: with its value, or the default.
            const std::wstring v = ini.ReadString(name, names[i], L"\x1F");
            if (!ini.ValueExists(name, names[i])) std::abort();
            (void)v;
        }
        s.pairs.emplace_back();
        ini.ReadSectionPairs(name, s.pairs.back());
        ini.ReadInteger(name, names.empty() ? L"" : names.front(), 0);
    }
    return s;
}

// A file of this process, removed when it ends.
struct ScratchFile {
    const std::string path = "/tmp/inf_reader_fuzz_" + std::to_string(::getpid()) + ".inf";
    ~ScratchFile() {
        std::remove(path.c_str());
    }
};

const std::string& scratch_file() {
    static const ScratchFile file;
    return file.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    {
        rtl::TMemoryStream stream(bytes);
        TDvMemIniFile ini(&stream, nullptr, false, true);
        const Snapshot before = snapshot(ini);
        TStringList sub;
        ini.ReadSubSections(L"", sub, true);
        ini.ReadSections(L"dravik", sub);
        ini.UpdateFile();
        TDvMemIniFile again(&stream, nullptr, false, true);
        const Snapshot after = snapshot(again);
        if (after.sections != before.sections || after.pairs != before.pairs) std::abort();
    }
    {
        std::ofstream(scratch_file(), std::ios::binary | std::ios::trunc) << bytes;
        try {
            if (auto inf = LoadInf(base::to_wide(scratch_file()))) {
                (void)inf->ProductNamesAsString();
            }
        } catch (const Exception&) {
            // Content errors are the reader's answer for damaged files.
        }
    }
    return 0;
}
