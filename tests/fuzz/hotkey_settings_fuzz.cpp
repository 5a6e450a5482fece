// A hotkey's stored form read from an arbitrary settings file: the read
// either fails with the settings store's or the hotkey's own error, or
// gives modifier flags of the four known ones only; what is read is
// written and reads back the same.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/text.h"
#include "controlpanel/HotKey.h"
#include "shared/Config.h"
#include "fuzz_check.h"

namespace {

struct ScratchFiles {
    const std::string in = "/tmp/hotkey_settings_fuzz_" + std::to_string(::getpid()) + ".ini";
    const std::string out = in + ".out.ini";
    ~ScratchFiles() {
        std::remove(in.c_str());
        std::remove(out.c_str());
    }
};

const ScratchFiles& files() {
    static const ScratchFiles f;
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::ofstream f(files().in, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    THotKey hk(L"Mixer", nullptr, 0, L"Mixer");
    try {
        auto cfg = TConfig::CreateRO(base::to_wide(files().in), L"HotKeys\\Mixer", nullptr);
        hk.ReadIt(*cfg);
    } catch (const EHotKey& e) {
        check(e.Message().rfind(L"ReadHotkey: Unknown Modifier \"", 0) == 0);
        return 0;
    } catch (const EConfig&) {
        return 0;
    } catch (const EConvertError&) {
        return 0;
    }
    check((hk.vMod() & ~0xFu) == 0);
    std::remove(files().out.c_str());
    {
        TConfig out(base::to_wide(files().out), L"HotKeys\\Mixer", nullptr);
        hk.WriteIt(out);
        out.UpdateFile();
    }
    auto back = TConfig::CreateRO(base::to_wide(files().out), L"HotKeys\\Mixer", nullptr);
    THotKey again(L"Mixer", nullptr, 0, L"Mixer");
    again.ReadIt(*back);
    check(again.vKey() == hk.vKey());
    check(again.vMod() == hk.vMod());
    return 0;
}
