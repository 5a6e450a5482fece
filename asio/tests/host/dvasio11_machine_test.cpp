// The library against the driver on a machine of two cards, in this
// process: a host's calls from init to release.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "asiosdk/asio.h"
#include "asiosdk/registration.h"
#include "com/module.h"
#include "com/objbase.h"
#include "support/installed_driver.h"
#include "testmachine/machine.h"
#include "ui/dialog_script.h"
#include "win32/folders.h"
#include "win32/registry.h"
#include "win32/time.h"

namespace {

using installed_driver::kClsid;

class AsioOnMachine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(m.plug(0, 0x4780), 0);
        ASSERT_EQ(m.plug(1, 0x4780), 0);
        ASSERT_NO_FATAL_FAILURE(installed_driver::Install());
    }
    void TearDown() override {
        installed_driver::Uninstall();
        EXPECT_EQ(m.shutdown(), "");
    }

    static HRESULT can_unload() {
        HMODULE again = LoadLibraryA("C:\\Windows\\System32\\DVASIO11-64.dll");
        auto fn = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(again, "DllCanUnloadNow"));
        HRESULT hr = fn ? fn() : E_FAIL;
        FreeLibrary(again);
        return hr;
    }

    testmachine::Machine m;
};


LONG no_time_info(LONG, LONG, void*, double*) { return 0; }
void no_switch(LONG, ASIOBool) {}

TEST_F(AsioOnMachine, InitThenEveryQueryReachesTheDriver) {
    ui::DialogScript no_questions;
    IASIO* asio = installed_driver::Open();
    ASSERT_NE(asio, nullptr);
    ASSERT_EQ(asio->init(nullptr), ASIOTrue);
    char text[124] = "x";
    asio->getErrorMessage(text);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(asio->init(nullptr), ASIOFalse) << "no second init";
    asio->getErrorMessage(text);
    EXPECT_STREQ(text, "Init: The driver is already initialised.") << "the host shows a text";

    LONG inputs = 0, outputs = 0;
    ASSERT_EQ(asio->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_GT(inputs, 0);
    EXPECT_GT(outputs, 0);
    EXPECT_EQ(asio->getChannels(nullptr, &outputs), ASE_InvalidParameter);

    // Every channel the count names has its info and a name of its own,
    // and none past it.
    for (ASIOBool isInput : {ASIOTrue, ASIOFalse}) {
        const LONG n = isInput ? inputs : outputs;
        std::set<std::string> names;
        for (LONG c = 0; c < n; ++c) {
            ASIOChannelInfo info{};
            info.channel = c;
            info.isInput = isInput;
            ASSERT_EQ(asio->getChannelInfo(&info), ASE_OK) << c;
            const std::string name(info.name, strnlen(info.name, sizeof info.name));
            EXPECT_EQ(name.rfind(isInput ? "DAW In " : "DAW Out ", 0), 0u) << name;
            EXPECT_TRUE(names.insert(name).second) << name;
        }
        ASIOChannelInfo past{};
        past.channel = n;
        past.isInput = isInput;
        EXPECT_EQ(asio->getChannelInfo(&past), ASE_InvalidParameter);
    }

    LONG mn = 0, mx = 0, pref = 0, gran = 0;
    ASSERT_EQ(asio->getBufferSize(&mn, &mx, &pref, &gran), ASE_OK);
    EXPECT_LE(mn, pref);
    EXPECT_LE(pref, mx);
    EXPECT_NE(gran, 0);
    LONG inLatency = -1, outLatency = -1;
    EXPECT_EQ(asio->getLatencies(&inLatency, &outLatency), ASE_OK);
    EXPECT_GE(inLatency, pref) << "before buffers: the latencies of the preferred size";
    EXPECT_GE(outLatency, pref);

    ASIOSampleRate rate = 0;
    ASSERT_EQ(asio->getSampleRate(&rate), ASE_OK);
    EXPECT_GT(rate, 0.0);
    EXPECT_EQ(asio->canSampleRate(48000.7), ASE_OK);

    ASIOClockSource clocks[8]{};
    LONG numClocks = 8;
    ASSERT_EQ(asio->getClockSources(clocks, &numClocks), ASE_OK);
    EXPECT_GE(numClocks, 0);
    EXPECT_LE(numClocks, 8);

    ASIOSamples position{1, 1};
    ASIOTimeStamp stamp{1, 1};
    EXPECT_EQ(asio->getSamplePosition(&position, &stamp), ASE_SPNotAdvancing) << "not running";

    // Exact states: nothing runs or is disposed before buffers exist.
    EXPECT_EQ(asio->start(), ASE_InvalidMode);
    EXPECT_EQ(asio->stop(), ASE_InvalidMode);
    EXPECT_EQ(asio->disposeBuffers(), ASE_InvalidMode);

    // Host channel numbers are checked against the device table.
    ASIOCallbacks callbacks{no_switch, nullptr, no_time_info, nullptr};
    struct BadCase {
        const char* what;
        ASIOBool isInput;
        LONG channel;
    } bad[] = {{"input past the table", ASIOTrue, inputs}, {"output past the table", ASIOFalse, outputs},
               {"negative", ASIOTrue, -1}};
    for (const auto& b : bad) {
        ASIOBufferInfo infos[2] = {{ASIOTrue, 0, {}}, {b.isInput, b.channel, {}}};
        EXPECT_EQ(asio->createBuffers(infos, 2, pref, &callbacks), ASE_InvalidParameter) << b.what;
    }
    EXPECT_EQ(asio->createBuffers(nullptr, 1, pref, &callbacks), ASE_InvalidParameter);

    EXPECT_EQ(asio->future(0x40000001, text), ASE_InvalidParameter) << "private selectors not enabled";
    EXPECT_EQ(asio->future(kAsioCanTimeInfo, nullptr), ASE_SUCCESS);
    EXPECT_EQ(asio->future(kAsioCanInputMonitor, nullptr), ASE_SUCCESS);
    EXPECT_EQ(asio->future(12345, nullptr), ASE_InvalidParameter);
    EXPECT_EQ(asio->outputReady(), ASE_NotPresent) << "no 32-bit emulation";
    EXPECT_EQ(asio->getDriverVersion(), 2);

    EXPECT_EQ(can_unload(), S_FALSE);
    const DWORD before = GetTickCount();
    EXPECT_EQ(asio->Release(), 0u);
    EXPECT_LT(GetTickCount() - before, 1000u) << "the thread ends at once";
    EXPECT_EQ(can_unload(), S_OK);
}

}  // namespace
