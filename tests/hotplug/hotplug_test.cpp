// simhost serves the default machine; simctl, another program, plugs a card
// into a free slot and pulls it out again while this process holds the
// core-interface library's view of the cards and hammers the cards with
// unlocked requests. The library announces the new card with event 1 and
// its removal with event 2; the requests racing the removal end in errors,
// never in a crash of the machine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "../support/simhost_process.h"
#include "coreif/dcif.h"
#include "machine/hostchannel.h"
#include "machine/registry.h"
#include "machine/hostproto.h"
#include "tavrinzx8/coreif.h"
#include "testmachine/interfaces.h"
#include "win32/device.h"
#include "win32/registry.h"
#include "win32/setupapi.h"
#include "base/build_paths.h"

namespace {

using namespace std::chrono_literals;

struct Seen {
    DCIF_HCARD card;
    DWORD event;
    DCIF_CARD_INFO info;
};

std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<Seen> g_seen;

void OnEvent(void*, DCIF_HCARD card, DWORD event, const DCIF_CARD_INFO* info) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_seen.push_back({card, event, *info});
    g_changed.notify_all();
}

// The n-th event of a code (1-based), within 10 s.
bool WaitEvent(DWORD event, size_t n, Seen* out) {
    std::unique_lock<std::mutex> g(g_mutex);
    return g_changed.wait_for(g, 10s, [&] {
        size_t k = 0;
        for (auto& s : g_seen)
            if (s.event == event && ++k == n) {
                *out = s;
                return true;
            }
        return false;
    });
}

int Simctl(std::vector<std::string> args) {
    std::vector<std::string> all = {base::build_path("SIMCTL_PATH")};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, base::build_path("SIMCTL_PATH"), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The library bound to the running machine, with no event seen yet.
void BindLibrary() {
    {
        std::lock_guard<std::mutex> g(g_mutex);
        g_seen.clear();
    }
    DWORD version = 0;
    ASSERT_EQ(dcif_Init(&version), DCIF_OK);
    ASSERT_EQ(dcif_RegisterCallback(OnEvent, nullptr, 0), DCIF_OK);
}

std::vector<HANDLE> OpenCards() {
    std::vector<HANDLE> handles = testmachine::open_interfaces(GUID_DEVINTERFACE_COREIF);
    std::erase(handles, INVALID_HANDLE_VALUE);
    return handles;
}

// A raw control request: its reply's status, or 1 when none came.
NTSTATUS RawRequest(const std::filesystem::path& root, uint16_t type, std::span<const std::byte> record) {
    const int fd = hostproto::connect_to(root);
    if (fd < 0) return 1;
    hostproto::Channel ch(fd);
    hostproto::Message m;
    hostproto::PlugReply r{1, 0};
    if (!ch.send(type, 7, {record}) || ch.receive(m, 10000) != hostproto::Channel::Result::ok ||
        m.type() != hostproto::reply_of(static_cast<hostproto::Type>(type)) || !m.record(r))
        return 1;
    return r.status;
}

// The PCI devices the machine's records hold as present (an instance key
// with its volatile "Control" sub-key).
size_t PresentPciRecords() {
    size_t n = 0;
    HKEY pci = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Enum\\PCI", 0, KEY_READ, &pci) != ERROR_SUCCESS)
        return n;
    char16_t name[256];
    for (DWORD i = 0;; ++i) {
        DWORD size = 256;
        if (RegEnumKeyExW(pci, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY device = nullptr;
        if (RegOpenKeyExW(pci, name, 0, KEY_READ, &device) != ERROR_SUCCESS) continue;
        for (DWORD j = 0;; ++j) {
            size = 256;
            if (RegEnumKeyExW(device, j, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            HKEY control = nullptr;
            if (RegOpenKeyExW(device, (std::u16string(name) + u"\\Control").c_str(), 0, KEY_READ, &control) !=
                ERROR_SUCCESS)
                continue;
            ++n;
            RegCloseKey(control);
        }
        RegCloseKey(device);
    }
    RegCloseKey(pci);
    return n;
}

bool Within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool Alive(HANDLE h) {
    uint16_t version = 0;
    DWORD got = 0;
    return DeviceIoControl(h, IOCTL_COREIF_GET_VERSION, nullptr, 0, &version, sizeof version, &got, nullptr) &&
           version == COREIF_VERSION;
}

TEST(HotPlug, APluggedCardIsAnnouncedAndAPulledOneGoesWhileRequestsRace) {
    const auto root = std::filesystem::temp_directory_path() / ("zx-hotplug-" + std::to_string(getpid()));
    std::filesystem::remove_all(root);
    ::setenv("ZX8_MACHINE", root.c_str(), 1);
    Simhost host({}, {});
    ASSERT_TRUE(host.wait_for("simhost: serving " + root.string())) << host.output();
    machine::registry::set_current(machine::registry::Store::open_file(root / "registry.db"));

    ASSERT_NO_FATAL_FAILURE(BindLibrary());
    // The default machine's cards: the ZX8 (slot 0) and the 8 DIDI (slot 1).
    Seen present{}, presentToo{};
    ASSERT_TRUE(WaitEvent(dcifev_pnp_AddHw, 1, &present));
    ASSERT_TRUE(WaitEvent(dcifev_pnp_AddHw, 2, &presentToo));
    EXPECT_NE(present.card, presentToo.card);

    // simctl plugs a second 8 DIDI into slot 2.
    ASSERT_EQ(Simctl({"plug", "2", "4982:02"}), 0);
    Seen plugged{};
    ASSERT_TRUE(WaitEvent(dcifev_pnp_AddHw, 3, &plugged));
    EXPECT_NE(plugged.card, present.card);
    EXPECT_NE(plugged.card, presentToo.card);
    EXPECT_EQ(plugged.info.InitInfo.State, dcif_cis_ActiveForUpdate);
    EXPECT_EQ(plugged.card->CardId, 2);
    EXPECT_EQ(Simctl({"plug", "2", "4982:02"}), 1);  // the slot holds a card

    // Unlocked requests on every card (the default machine's ZX8 and 8 DIDI,
    // the plugged one) race the surprise removal.
    std::vector<HANDLE> cards = OpenCards();
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(PresentPciRecords(), 3u);
    std::atomic<bool> stop{false};
    std::atomic<long> served{0};
    std::thread racer([&] {
        REGISTER_WINDOW_ARGS a{};
        a.Offset = 0x5000;
        a.Count = 16;
        uint8_t in[4 + 12], out[8 + 268];
        const int32_t id = COREIF_REQ_REGISTER_WINDOW;
        std::memcpy(in, &id, 4);
        std::memcpy(in + 4, &a, 12);
        while (!stop)
            for (HANDLE h : cards) {
                DWORD got = 0;
                if (DeviceIoControl(h, IOCTL_COREIF_GET_UNLOCKED, in, sizeof in, out, sizeof out, &got, nullptr))
                    ++served;
            }
    });
    while (served < 50) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(Simctl({"pull", "2"}), 0);
    Seen removed{};
    ASSERT_TRUE(WaitEvent(dcifev_pnp_RemoveHw, 1, &removed));
    EXPECT_EQ(removed.card, plugged.card);
    std::this_thread::sleep_for(50ms);
    stop = true;
    racer.join();

    // The machine serves on: the remaining cards answer, the pulled one not.
    int alive = 0;
    for (HANDLE h : cards) alive += Alive(h) ? 1 : 0;
    EXPECT_EQ(alive, 2);
    // The pulled card's removal waits for its handles; its record goes
    // when the last one closes.
    EXPECT_EQ(PresentPciRecords(), 3u);
    for (HANDLE h : cards) CloseHandle(h);
    EXPECT_TRUE(Within(5s, [] { return PresentPciRecords() == 2u; })) << PresentPciRecords();
    EXPECT_EQ(Simctl({"eject", "2"}), 1);  // the slot is empty

    // Malformed requests are answered and change nothing.
    const hostproto::PlugRequest newer{{hostproto::kVersion + 1, hostproto::Role::plug}, 2, 0x4982, 2};
    EXPECT_EQ(RawRequest(root, uint16_t(hostproto::Type::plug_card), hostproto::bytes_of(newer)),
              STATUS_REVISION_MISMATCH);
    const uint32_t shortRecord = hostproto::kVersion;
    EXPECT_EQ(RawRequest(root, uint16_t(hostproto::Type::plug_card), hostproto::bytes_of(shortRecord)),
              STATUS_INVALID_PARAMETER);
    const hostproto::PlugRequest unknown{hostproto::hello_of(hostproto::Role::plug), 2, 0x4982, 2};
    EXPECT_EQ(RawRequest(root, uint16_t(249) /* no such request */, hostproto::bytes_of(unknown)), STATUS_INVALID_PARAMETER);
    const hostproto::PlugRequest badRevision{hostproto::hello_of(hostproto::Role::plug), 2, 0x4982, 0x100};
    EXPECT_EQ(RawRequest(root, uint16_t(hostproto::Type::plug_card), hostproto::bytes_of(badRevision)),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Simctl({"eject", "2"}), 1);  // still empty

    // Clock signals at a card's inputs: attached, detuned, cut; an empty
    // slot is refused, bad words are usage errors, bad records refused.
    EXPECT_EQ(Simctl({"clock", "1", "word", "48000"}), 0);
    EXPECT_EQ(Simctl({"clock", "1", "aes1", "96000:-12.5"}), 0);
    EXPECT_EQ(Simctl({"clock", "1", "word", "cut"}), 0);
    EXPECT_EQ(Simctl({"clock", "2", "word", "48000"}), 1);
    for (std::vector<std::string> bad : {std::vector<std::string>{"clock", "1", "spdif", "48000"},
                                         {"clock", "1", "word", "0"},
                                         {"clock", "1", "word", "48000:2000"},
                                         {"clock", "1", "word"}})
        EXPECT_EQ(Simctl(bad), 2) << bad[2] << " " << (bad.size() > 3 ? bad[3] : "");
    const hostproto::ClockRequest badInput{hostproto::hello_of(hostproto::Role::plug), 1, hostproto::kClockInputs, 48000, 0};
    EXPECT_EQ(RawRequest(root, uint16_t(hostproto::Type::clock_card), hostproto::bytes_of(badInput)),
              STATUS_INVALID_PARAMETER);
    const hostproto::ClockRequest tooFast{hostproto::hello_of(hostproto::Role::plug), 1, 0, hostproto::kMaxClockRate + 1, 0};
    EXPECT_EQ(RawRequest(root, uint16_t(hostproto::Type::clock_card), hostproto::bytes_of(tooFast)),
              STATUS_INVALID_PARAMETER);
    const hostproto::ClockRequest older{{hostproto::kVersion - 1, hostproto::Role::plug}, 1, 0, 48000, 0};
    EXPECT_EQ(RawRequest(root, uint16_t(hostproto::Type::clock_card), hostproto::bytes_of(older)),
              STATUS_REVISION_MISMATCH);

    ASSERT_EQ(dcif_UnregisterCallback(OnEvent, nullptr), DCIF_OK);
    ASSERT_EQ(dcif_Done(), DCIF_OK);
    // With no handle open, an orderly eject of the card goes through.
    EXPECT_EQ(Simctl({"eject", "1"}), 0);
    machine::registry::set_current(nullptr);
    EXPECT_EQ(host.stop(), 0) << host.output();
    std::filesystem::remove_all(root);
}

// The card model's faults through simctl, as a machine's own cards have
// them: a ZX8 without block interrupts fails its start with -26 and one
// with an erased flash starts in firmware-update-only mode (-38). The library
// announces a failed card from the record its start left (its device
// stands without a driver) and withdraws it when the card is pulled.
TEST(HotPlug, CardFaultsThroughSimctlAreTheDescribedOnes) {
    const auto root = std::filesystem::temp_directory_path() / ("zx-hotplug-faults-" + std::to_string(getpid()));
    std::filesystem::remove_all(root);
    ::setenv("ZX8_MACHINE", root.c_str(), 1);
    Simhost host({}, {"--card", "0:4780,interrupts=off", "--card", "1:4780,flash_image=none"});
    ASSERT_TRUE(host.wait_for("simhost: serving " + root.string())) << host.output();
    machine::registry::set_current(machine::registry::Store::open_file(root / "registry.db"));
    ASSERT_NO_FATAL_FAILURE(BindLibrary());
    Seen first{}, second{};
    ASSERT_TRUE(WaitEvent(dcifev_pnp_AddHw, 1, &first));
    ASSERT_TRUE(WaitEvent(dcifev_pnp_AddHw, 2, &second));
    const Seen& describedNoIrq = first.info.InitInfo.State == dcif_cis_Failed ? first : second;
    const Seen& describedNoImage = &describedNoIrq == &first ? second : first;
    ASSERT_EQ(describedNoIrq.info.InitInfo.State, uint32_t(dcif_cis_Failed));
    EXPECT_EQ(describedNoIrq.info.InitInfo.StateMinor, -26);
    // No valid image: the card runs in firmware-update-only mode.
    EXPECT_EQ(describedNoImage.info.InitInfo.State, uint32_t(dcif_cis_ActiveForUpdate));
    EXPECT_EQ(describedNoImage.info.InitInfo.StateMinor, -38);

    ASSERT_EQ(Simctl({"plug", "2", "4780", "interrupts=off"}), 0);
    ASSERT_EQ(Simctl({"plug", "3", "4780", "flash_image=none"}), 0);
    Seen noIrq{}, noImage{};
    ASSERT_TRUE(WaitEvent(dcifev_pnp_AddHw, 3, &noIrq));
    ASSERT_TRUE(WaitEvent(dcifev_pnp_AddHw, 4, &noImage));
    if (noIrq.info.InitInfo.State != dcif_cis_Failed) std::swap(noIrq, noImage);
    for (auto [plugged, described] : {std::pair{&noIrq, &describedNoIrq}, std::pair{&noImage, &describedNoImage}}) {
        const DCIF_CARD_INIT_INFO& a = plugged->info.InitInfo;
        const DCIF_CARD_INIT_INFO& b = described->info.InitInfo;
        EXPECT_EQ(a.State, b.State);
        EXPECT_EQ(a.StateMajor, b.StateMajor);
        EXPECT_EQ(a.StateMinor, b.StateMinor);
        EXPECT_EQ(a.Stage, b.Stage);
        EXPECT_STREQ(a.StateMsg, b.StateMsg);
        EXPECT_STREQ(plugged->info.Name, described->info.Name);
    }
    EXPECT_STREQ(noIrq.info.InitInfo.StateMsg, "InitAudio: StartInterrupt FAILED.");
    // A failed card has no handle to send requests on.
    DWORD word = 0;
    EXPECT_NE(dcif_ReadDspMem(noIrq.card, 0, 0, &word, 1), DCIF_OK);

    // Pulled, the failed card goes; faults of another request are refused.
    ASSERT_EQ(Simctl({"pull", "2"}), 0);
    Seen gone{};
    ASSERT_TRUE(WaitEvent(dcifev_pnp_RemoveHw, 1, &gone));
    EXPECT_EQ(gone.card, noIrq.card);
    EXPECT_EQ(Simctl({"plug", "2", "4780", "interrupts=sometimes"}), 2);
    hostproto::PlugRequest pullWithFault{hostproto::hello_of(hostproto::Role::plug), 3, 0, 0};
    pullWithFault.faults = hostproto::kFaultNoInterrupts;
    EXPECT_EQ(RawRequest(root, uint16_t(hostproto::Type::pull_card), hostproto::bytes_of(pullWithFault)),
              STATUS_INVALID_PARAMETER);
    hostproto::PlugRequest unknownFault{hostproto::hello_of(hostproto::Role::plug), 2, 0x4780, -1};
    unknownFault.faults = 4;
    EXPECT_EQ(RawRequest(root, uint16_t(hostproto::Type::plug_card), hostproto::bytes_of(unknownFault)),
              STATUS_INVALID_PARAMETER);

    ASSERT_EQ(dcif_UnregisterCallback(OnEvent, nullptr), DCIF_OK);
    ASSERT_EQ(dcif_Done(), DCIF_OK);
    machine::registry::set_current(nullptr);
    EXPECT_EQ(host.stop(), 0) << host.output();
    std::filesystem::remove_all(root);
}

}  // namespace
