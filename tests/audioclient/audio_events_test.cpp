// Kernel-streaming events from another process: simhost serves a machine
// with one card, this process is the audio client and hands the driver its
// own Win32 events. A volume set through the core interface sets the
// control-change event of that endpoint's volume node and no other; a
// position event is set as the stream passes its position; a disabled
// event is never set again; a bad handle is refused; a client killed with
// events enabled leaves nothing behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "audioclient/audio_client.h"
#include "support/client_fixture.h"
#include "tavrinzx8/coreif.h"
#include "testmachine/interfaces.h"
#include "win32/device.h"
#include "win32/handle.h"
#include "win32/synch.h"

namespace {

using namespace std::chrono_literals;
using namespace clienttest;
using audioclient::Stream;

constexpr char kFirst[] = "DAW Out   1-2";   // output pair 0
constexpr char kSecond[] = "DAW Out   3-4";  // output pair 1
constexpr ULONG kVolumeNode = 0, kMuteNode = 1;
constexpr uint32_t kFrameBytes = 8;  // two channels of 24 bits in 32

// simhost with one ZX8 card; this process its client.
class EventHost : public ClientHost {
public:
    explicit EventHost(const std::string& name) : ClientHost("events", name) {
        start("0:4780", [] {
            audioclient::find_endpoint(false, kFirst);
            audioclient::find_endpoint(false, kSecond);
            return true;
        });
    }
    // The card ejected once nothing holds it, and simhost ended cleanly
    // with nothing of the kernel's memory left allocated.
    void finish() {
        ClientHost::finish();
        host().wait_for(std::string(1, '\0'));  // the rest of its output, to its end
        EXPECT_EQ(host().output().find("kernel memory left at shutdown"), std::string::npos) << host().output();
    }
};

std::unique_ptr<Stream> OpenRender(const char* name) {
    return Stream::open(audioclient::find_endpoint(false, name), {48000, 2, 24});
}

// The card's core interface.
HANDLE OpenCoreIf() {
    for (const std::u16string& path : testmachine::interface_paths(GUID_DEVINTERFACE_COREIF))
        if (path.find(u"DEV_4780") != std::u16string::npos)
            return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    return INVALID_HANDLE_VALUE;
}

void SetOutputVolume(HANDLE coreif, int32_t channel, int32_t volume) {
    uint8_t in[4 + sizeof(COREIF_VOLUME)], out[16] = {};
    const int32_t id = COREIF_REQ_OUTPUT_VOLUME;
    const COREIF_VOLUME v{channel, volume};
    std::memcpy(in, &id, 4);
    std::memcpy(in + 4, &v, sizeof v);
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(coreif, IOCTL_COREIF_SET, in, sizeof in, out, sizeof out, &got, nullptr))
        << GetLastError();
    int32_t result = 0;
    std::memcpy(&result, out, 4);
    ASSERT_EQ(result, COREIF_RES_OK);
}

bool Signalled(HANDLE event, DWORD ms) { return WaitForSingleObject(event, ms) == WAIT_OBJECT_0; }

HANDLE NewEvent() { return CreateEventW(nullptr, FALSE, FALSE, nullptr); }

DWORD EnableError(Stream& s, HANDLE event) {
    return FailureOf([&] { s.enable_control_change(event, kVolumeNode); });
}

TEST(AudioEvents, AVolumeSetThroughTheCoreInterfaceSetsTheEventOfItsNodeOnThatEndpointOnly) {
    EventHost m("control");
    ASSERT_TRUE(m.serving()) << m.host().output();
    {
        auto first = OpenRender(kFirst);
        auto second = OpenRender(kSecond);
        HANDLE volume = NewEvent(), mute = NewEvent(), other = NewEvent(), check = NewEvent();
        first->enable_control_change(volume, kVolumeNode);
        first->enable_control_change(mute, kMuteNode);
        second->enable_control_change(other, kVolumeNode);
        HANDLE coreif = OpenCoreIf();
        ASSERT_NE(coreif, INVALID_HANDLE_VALUE);

        ASSERT_NO_FATAL_FAILURE(SetOutputVolume(coreif, 1, 0x2000));  // pair 0, right
        EXPECT_TRUE(Signalled(volume, 5000));
        EXPECT_FALSE(Signalled(volume, 300)) << "one change, one event";
        EXPECT_FALSE(Signalled(mute, 0)) << "another node";
        EXPECT_FALSE(Signalled(other, 0)) << "another endpoint";
        ASSERT_NO_FATAL_FAILURE(SetOutputVolume(coreif, 1, 0x2000));
        EXPECT_FALSE(Signalled(volume, 300)) << "no change, no event";

        ASSERT_NO_FATAL_FAILURE(SetOutputVolume(coreif, 3, 0x2000));  // pair 1, right
        EXPECT_TRUE(Signalled(other, 5000));
        EXPECT_FALSE(Signalled(volume, 0));

        // Disabled: never set again (check, enabled after it, shows the change went out).
        first->disable_event(volume);
        first->enable_control_change(check, kVolumeNode);
        ASSERT_NO_FATAL_FAILURE(SetOutputVolume(coreif, 0, 0x1000));
        EXPECT_TRUE(Signalled(check, 5000));
        EXPECT_FALSE(Signalled(volume, 100));

        // Handles the driver must refuse: closed, not an event, no right to set it.
        HANDLE closed = NewEvent();
        CloseHandle(closed);
        EXPECT_EQ(EnableError(*first, closed), DWORD(ERROR_INVALID_HANDLE));
        HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
        EXPECT_EQ(EnableError(*first, mutex), DWORD(ERROR_INVALID_HANDLE));
        HANDLE wait_only = nullptr;
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), check, GetCurrentProcess(), &wait_only, SYNCHRONIZE, FALSE, 0));
        EXPECT_EQ(EnableError(*first, wait_only), DWORD(ERROR_ACCESS_DENIED));
        // The driver's reference outlives the client's handle.
        HANDLE kept = NewEvent();
        HANDLE copy = nullptr;
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), kept, GetCurrentProcess(), &copy, 0, FALSE,
                                    DUPLICATE_SAME_ACCESS));
        first->enable_control_change(copy, kVolumeNode);
        CloseHandle(copy);
        ASSERT_NO_FATAL_FAILURE(SetOutputVolume(coreif, 0, 0x2000));
        EXPECT_TRUE(Signalled(kept, 5000));
        for (HANDLE h : {volume, mute, other, check, mutex, wait_only, kept, coreif}) CloseHandle(h);
    }
    m.finish();
}

TEST(AudioEvents, APositionEventIsSetAsTheStreamPassesItAndADisabledOneNever) {
    EventHost m("position");
    ASSERT_TRUE(m.serving()) << m.host().output();
    {
        auto s = OpenRender(kFirst);
        constexpr uint64_t kAt = 48000 / 4 * kFrameBytes;  // 250 ms
        HANDLE at = NewEvent(), disabled = NewEvent(), far = NewEvent();
        s->enable_position_event(at, kAt);
        s->enable_position_event(disabled, 2 * kAt);
        s->enable_position_event(far, 3600ull * 48000 * kFrameBytes);
        s->disable_event(disabled);
        std::vector<uint32_t> silence(2 * 480);  // 10 ms
        auto feed = [&] {
            while (s->write(silence.data(), uint32_t(silence.size() * 4)) == silence.size() * 4) {
            }
        };
        feed();
        EXPECT_FALSE(Signalled(at, 200)) << "a stopped stream passes nothing";
        s->run();
        bool seen = false;
        uint64_t seen_at = 0;
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until && (!seen || s->position().PlayOffset < 3 * kAt)) {
            feed();
            if (!seen && Signalled(at, 5)) {
                seen = true;
                seen_at = s->position().PlayOffset;
            }
        }
        ASSERT_TRUE(seen) << "position " << s->position().PlayOffset;
        EXPECT_GE(seen_at, kAt);
        EXPECT_GE(s->position().PlayOffset, 3 * kAt);
        EXPECT_FALSE(Signalled(at, 0)) << "set once";
        EXPECT_FALSE(Signalled(disabled, 0));
        EXPECT_FALSE(Signalled(far, 0));
        for (HANDLE h : {at, disabled, far}) CloseHandle(h);
    }
    m.finish();
}

// ---- a client killed with events enabled

TEST(AudioEventChild, DISABLED_Stream) {
    if (!std::getenv("ZX_TEST_CHILD")) GTEST_SKIP() << "run by the killed-client test";
    static auto* s = OpenRender(kFirst).release();
    s->enable_control_change(NewEvent(), kVolumeNode);
    s->enable_control_change(NewEvent(), kMuteNode);
    s->enable_position_event(NewEvent(), 3600ull * 48000 * kFrameBytes);
    std::vector<uint32_t> silence(2 * 480);
    s->write(silence.data(), uint32_t(silence.size() * 4));
    s->run();
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) {  // killed long before the test's time-out
        s->write(silence.data(), uint32_t(silence.size() * 4));
        std::this_thread::sleep_for(2ms);
    }
}

// The rundown closes the dead client's pin with its events: a volume
// change then finds no entry of it, the pin opens again and the card can
// be ejected (nothing holds it; simhost checks its pool at the end).
TEST(AudioEvents, AClientKilledWithEventsEnabledLeavesNothing) {
    EventHost m("killed");
    ASSERT_TRUE(m.serving()) << m.host().output();
    ASSERT_TRUE(KilledWhileStreaming("AudioEventChild.DISABLED_Stream", m.root()));
    std::unique_ptr<Stream> s = OpenWhenFree([] { return OpenRender(kFirst); });
    ASSERT_TRUE(s) << "the pin is still held";
    HANDLE mine = NewEvent();
    s->enable_control_change(mine, kVolumeNode);
    HANDLE coreif = OpenCoreIf();
    ASSERT_NE(coreif, INVALID_HANDLE_VALUE);
    ASSERT_NO_FATAL_FAILURE(SetOutputVolume(coreif, 0, 0x2000));
    EXPECT_TRUE(Signalled(mine, 5000));
    CloseHandle(coreif);
    CloseHandle(mine);
    s.reset();
    m.finish();
}

}  // namespace
