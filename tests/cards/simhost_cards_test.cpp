// simhost boots a machine with two cards; this process, another one, reads
// both cards' "State" sub-keys and the driver's "Devices" list through the
// user-mode registry calls, as the core-interface library and the ASIO
// library do. Also simhost's state print, the README's run command.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../support/simhost_process.h"
#include "base/text.h"
#include "machine/registry.h"
#include "win32/registry.h"

namespace {

constexpr char16_t kInterfaces[] =
    u"System\\CurrentControlSet\\Control\\DeviceClasses\\{77b07877-b274-4eb8-a50a-c65b89898459}";
constexpr char16_t kReference[] = u"#{8AABA140-29B9-407a-B57B-E27237A831E4}";
constexpr char16_t kDevices[] = u"System\\CurrentControlSet\\Services\\tavrinzx8\\parameters\\Devices";


struct StateValues {
    std::map<std::u16string, DWORD> dwords;
    std::map<std::u16string, std::u16string> texts;
    std::vector<BYTE> productInfo;
};

// Every card's "State" through RegEnumKeyExW / RegQueryValueExW, by the
// instance part of its interface key.
std::map<std::u16string, StateValues> ReadStates() {
    std::map<std::u16string, StateValues> out;
    HKEY classes = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kInterfaces, 0, KEY_READ, &classes) != ERROR_SUCCESS) return out;
    WCHAR name[512];
    for (DWORD i = 0;; ++i) {
        DWORD chars = 512;
        if (RegEnumKeyExW(classes, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        const std::u16string sub = std::u16string(name) + u"\\" + kReference + u"\\Device Parameters\\State";
        HKEY state = nullptr;
        if (RegOpenKeyExW(classes, sub.c_str(), 0, KEY_READ, &state) != ERROR_SUCCESS) continue;
        StateValues v;
        for (const char16_t* n : {u"InitStage", u"CardId", u"InitMajor", u"InitMinor"}) {
            DWORD type = 0, data = 0, size = sizeof data;
            if (RegQueryValueExW(state, n, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) == ERROR_SUCCESS &&
                type == REG_DWORD)
                v.dwords[n] = data;
        }
        for (const char16_t* n : {u"DisplayName", u"InitMsg"}) {
            WCHAR text[256] = {};
            DWORD type = 0, size = sizeof text - sizeof(WCHAR);
            if (RegQueryValueExW(state, n, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) == ERROR_SUCCESS &&
                type == REG_SZ)
                v.texts[n] = text;
        }
        BYTE info[64];
        DWORD type = 0, size = sizeof info;
        if (RegQueryValueExW(state, u"ProductInfo", nullptr, &type, info, &size) == ERROR_SUCCESS && type == REG_BINARY)
            v.productInfo.assign(info, info + size);
        RegCloseKey(state);
        out[name] = v;
    }
    RegCloseKey(classes);
    return out;
}

std::filesystem::path FreshRoot(const char* name) {
    auto root = std::filesystem::temp_directory_path() /
                ("zx-cards-" + std::string(name) + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(root);
    return root;
}

TEST(SimhostCards, ABareSimhostServesTheDefaultMachineThatAnotherProcessReads) {
    const auto root = FreshRoot("serve");
    ::setenv("ZX8_MACHINE", root.c_str(), 1);
    Simhost host({}, {});
    ASSERT_TRUE(host.wait_for("simhost: serving " + root.string())) << host.output();

    machine::registry::set_current(machine::registry::Store::open_file(root / "registry.db"));
    const auto states = ReadStates();
    ASSERT_EQ(states.size(), 2u);
    auto card = [&](const char16_t* device) -> const StateValues& {
        for (const auto& [key, v] : states)
            if (base::upcase(key).find(device) != std::u16string::npos) return v;
        static const StateValues none;
        ADD_FAILURE() << "no card " << base::to_utf8(device);
        return none;
    };
    // The ZX8: identified and started whole.
    const StateValues& zx8 = card(u"DEV_4780");
    EXPECT_EQ(zx8.texts.at(u"DisplayName"), u"Tavrin ZX8");
    EXPECT_EQ(zx8.texts.at(u"InitMsg"), u"InitAndStartCardInstance: Ok.");
    EXPECT_EQ(zx8.dwords.at(u"InitMinor"), 1u);
    EXPECT_EQ(zx8.dwords.at(u"InitMajor"), 0u);
    EXPECT_EQ(zx8.dwords.at(u"CardId"), 0u);
    const std::vector<BYTE> zx8Info = {'1', '9', '5', '1', '0', '8', '7', '4', '2', '0',
                                       0,   0,   0,   1,   0,   0,   8,   0,   0,   0};
    EXPECT_EQ(zx8.productInfo, zx8Info);
    // The 8 DIDI of an unknown revision: started in firmware-update-only mode.
    const StateValues& didi = card(u"DEV_4982");
    EXPECT_EQ(didi.texts.at(u"DisplayName"), u"Tavrin 8 DIDI");
    EXPECT_EQ(didi.texts.at(u"InitMsg"), u"InitAndStartCardInstance Warning: Invalid FPGA Version.");
    EXPECT_EQ(didi.dwords.at(u"InitMinor"), DWORD(-38));
    EXPECT_EQ(didi.dwords.at(u"InitMajor"), 0u);
    // The ZX8 holds card number 0.
    EXPECT_EQ(didi.dwords.at(u"CardId"), 1u);
    // The ZX8's start made the ASIO device, named in the "Devices" list.
    HKEY devices = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDevices, 0, KEY_READ, &devices), ERROR_SUCCESS);
    DWORD type = 0, value = 0, size = sizeof value;
    EXPECT_EQ(RegQueryValueExW(devices, u"tavrinzx8Asio000", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 0xC216u);
    RegCloseKey(devices);
    machine::registry::set_current(nullptr);

    EXPECT_EQ(host.stop(), 0);
    std::filesystem::remove_all(root);
}

TEST(SimhostCards, ThePrintedStateShowsEachCardsOutcome) {
    const auto root = FreshRoot("print");
    Simhost host(root, {"--print-state", "--card", "0:4780", "--card", "1:4982:02"});
    host.wait_for("\n\n");  // reads to the end
    EXPECT_EQ(host.wait(), 0);
    const std::string& out = host.output();
    EXPECT_NE(out.find("slot 0: vendor 1591 device 4780 revision 02, started"), std::string::npos) << out;
    EXPECT_NE(out.find("InitMsg = \"InitAndStartCardInstance: Ok.\""), std::string::npos) << out;
    // A known product of unknown revision starts in firmware-update-only mode.
    EXPECT_NE(out.find("slot 1: vendor 1591 device 4982 revision 02, started"), std::string::npos) << out;
    EXPECT_NE(out.find("InitMsg = \"InitAndStartCardInstance Warning: Invalid FPGA Version.\""), std::string::npos)
        << out;
    // Its MIDI subdevices, with the names Windows shows (card 1: the started
    // ZX8 holds card 0).
    EXPECT_NE(out.find("    subdevice tavrinzx8_midi_0100 = \"Tavrin 8 DIDI Midi 3\"\n"
                       "    subdevice tavrinzx8_midi_0101 = \"Tavrin 8 DIDI Midi 4\"\n"),
              std::string::npos)
        << out;
    std::filesystem::remove_all(root);
}

// The printed state without the root's line. Only the standard output: a
// message of the host (a thread demoted from the real-time class on a busy
// machine, say) is no part of the state.
std::string PrintState(const std::filesystem::path& root, std::vector<std::string> args) {
    args.insert(args.begin(), "--print-state");
    Simhost host(root, args, Simhost::Errors::apart);
    host.wait_for("\n\n");
    EXPECT_EQ(host.wait(), 0) << host.output();
    std::string out = host.output();
    const std::string first = "machine root: " + root.string() + "\n";
    EXPECT_EQ(out.rfind(first, 0), 0u) << out;
    return out.substr(first.size());
}

TEST(SimhostCards, AFreshRootBootsTheDefaultCardsWithTheDriverInstalled) {
    const auto fresh = FreshRoot("default"), flagged = FreshRoot("flagged");
    const std::string state = PrintState(fresh, {});
    EXPECT_NE(state.find("  tavrinzx8: loaded\n"), std::string::npos) << state;
    EXPECT_NE(state.find("slot 0: vendor 1591 device 4780 revision 02"), std::string::npos) << state;
    EXPECT_NE(state.find("slot 1: vendor 1591 device 4982 revision 02"), std::string::npos) << state;
    // The same machine as the flags that name both cards, and the same at the next boot.
    EXPECT_EQ(PrintState(flagged, {"--card", "0:4780", "--card", "1:4982:02"}), state);
    // At the next boot the registry also holds what the started card saved
    // at its shutdown; the rest of the machine is the same.
    const auto withoutRegistry = [](std::string text) {
        const size_t at = text.find("registry: ");
        if (at != std::string::npos) text.erase(at, text.find('\n', at) + 1 - at);
        return text;
    };
    const std::string again = PrintState(fresh, {});
    EXPECT_NE(again.find("registry: "), std::string::npos) << again;
    EXPECT_EQ(withoutRegistry(again), withoutRegistry(state));
    EXPECT_TRUE(std::filesystem::exists(fresh / "machine.ini"));
    std::filesystem::remove_all(fresh);
    std::filesystem::remove_all(flagged);
}

TEST(SimhostCards, TheDescriptionNamesTheCardsAndFlagsReplaceThem) {
    const auto root = FreshRoot("described");
    PrintState(root, {});  // the first boot
    {
        std::ofstream(root / "machine.ini") << "[card]\nslot = 2\nmodel = 4980\n";
    }
    std::string state = PrintState(root, {});
    EXPECT_NE(state.find("cards:\n  slot 2: vendor 1591 device 4980 revision 04"), std::string::npos) << state;
    EXPECT_EQ(state.find("slot 0:"), std::string::npos) << state;
    state = PrintState(root, {"--card", "5:4780"});
    EXPECT_NE(state.find("cards:\n  slot 5: vendor 1591 device 4780"), std::string::npos) << state;
    EXPECT_EQ(state.find("slot 2:"), std::string::npos) << state;
    // A card no installed package names stays without a driver.
    state = PrintState(root, {"--card", "0:1234"});
    EXPECT_NE(state.find("slot 0: vendor 1591 device 1234 revision 01, no driver"), std::string::npos) << state;
    {
        std::ofstream(root / "machine.ini") << "# no cards\n";
    }
    EXPECT_NE(PrintState(root, {}).find("cards: none\n"), std::string::npos);
    std::filesystem::remove_all(root);
}

TEST(SimhostCards, AnEmptyOrDamagedRegistryIsRefusedWithOneMessageNamingIt) {
    const auto root = FreshRoot("damaged");
    const auto db = root / "registry.db";
    struct Case {
        const char* what;
        std::string bytes;
        std::string message;
    };
    const Case cases[] = {
        {"empty", "", "simhost: registry database '" + db.string() +
                          "' is empty (0 bytes); remove it to start with a new registry\n"},
        {"not a database", std::string(8192, 'x'),
         "simhost: registry database '" + db.string() + "' cannot be used: file is not a database\n"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        std::ofstream(db, std::ios::binary) << c.bytes;
        Simhost host(root, {});
        host.wait_for("\n\n");
        EXPECT_EQ(host.wait(), 1) << c.what;
        EXPECT_EQ(host.output(), c.message) << c.what;
        EXPECT_EQ(std::filesystem::file_size(db), c.bytes.size()) << c.what;  // nothing overwritten
        EXPECT_FALSE(std::filesystem::exists(root / "machine.ini")) << c.what;
    }
    std::filesystem::remove_all(root);
}

TEST(SimhostCards, BadCardFlagsAreRefused) {
    const auto root = FreshRoot("bad");
    for (const char* flag : {"16:4780", "0:xyz", "0"}) {
        Simhost host(root, {"--print-state", "--card", flag});
        host.wait_for("\n\n");
        EXPECT_EQ(host.wait(), 2) << flag;
    }
    std::filesystem::remove_all(root);
}

}  // namespace
