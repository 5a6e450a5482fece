// The settings file (ini) reader on arbitrary bytes: every section reads or
// reports its damage, every listed entry answers, what is written back reads
// back as the same text in the same encoding, and a value or name that a
// write accepts reads back from the file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "ConfigBackend.h"
#include "base/text.h"
#include "rtl/SysUtils.h"
#include "fuzz_check.h"

namespace {

// A file of this process, removed when it ends.
struct ScratchFile {
    const std::string path = "/tmp/ini_reader_fuzz_" + std::to_string(::getpid()) + ".ini";
    ~ScratchFile() {
        std::remove(path.c_str());
        std::remove((path + ".tmp").c_str());
    }
};

const std::string& scratch_file() {
    static const ScratchFile file;
    return file.path;
}

// Reads every section; answers the first line's text of the first sound
// section with entries (empty when there is none).
std::wstring read_all(TIniFileConfig& ini) {
    std::wstring sample;
    for (const std::wstring& section : ini.ReadSections()) {
        check(ini.SectionExists(section));
        std::vector<TCustomIniConfig::TEntry> entries;
        try {
            entries = ini.ReadSectionValues(section);
        } catch (const ECfg_Read_Damaged&) {
            // A damaged section fails alone, on every read.
            try {
                (void)ini.ReadRaw(section, L"x");
                check(false);
            } catch (const ECfg_Read_Damaged&) {
            }
            continue;
        }
        for (const auto& e : entries) {
            if (!e.HasValue) continue;
            // The first entry of a name answers for it.
            std::optional<TRawValue> v = ini.ReadRaw(section, e.Name);
            check(v.has_value());
            if (sample.empty()) sample = e.Name + L"=" + e.Value;
        }
    }
    return sample;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::wstring file = base::to_wide(scratch_file());
    std::ofstream(scratch_file(), std::ios::binary | std::ios::trunc) << bytes;
    std::wstring text, sample;
    {
        TIniFileConfig ini(file, false);
        sample = read_all(ini);
        text = ini.Text();
        ini.UpdateFile();
    }
    // Writes into sections of their own: the sample line as a value, its
    // name as a name; accepted, they read back from the file.
    const std::wstring value_section = L"\u00A7fuzz value\u00A7", name_section = L"\u00A7fuzz name\u00A7";
    const std::wstring name = rtl::Trim(sample.substr(0, sample.find(L'=')));
    bool value_ok = true, name_ok = true;
    {
        TIniFileConfig again(file, false);
        check(again.Text() == text);
        (void)read_all(again);
        if (again.SectionExists(value_section) || again.SectionExists(name_section)) return 0;
        try {
            again.WriteString(value_section, L"V", sample);
        } catch (const EConfigWrite&) {
            value_ok = false;
        }
        try {
            again.WriteString(name_section, name, L"1");
        } catch (const EConfigWrite&) {
            name_ok = false;
        }
        again.UpdateFile();
    }
    TIniFileConfig last(file, true);
    (void)read_all(last);
    if (value_ok) check(last.ReadString(value_section, L"V", L"\x1F") == rtl::Trim(sample));
    if (name_ok) check(last.ReadString(name_section, name, L"\x1F") == L"1");
    return 0;
}
