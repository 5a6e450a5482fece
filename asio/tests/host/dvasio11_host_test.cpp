// The library as a host meets it: registered by the driver package's
// registration, found in the ASIO driver list, loaded through the class
// id's InprocServer32 key and created through its class factory.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "asiosdk/asio.h"
#include "asiosdk/registration.h"
#include "com/module.h"
#include "com/objbase.h"
#include "support/installed_driver.h"
#include "ui/dialog_script.h"
#include "win32/folders.h"
#include "win32/registry.h"

namespace {

using installed_driver::kClsid;
constexpr char16_t kDevicesKey[] = u"System\\CurrentControlSet\\Services\\TAVRINZX8\\Parameters\\Devices";

class AsioHost : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(installed_driver::Install());
    }
    void TearDown() override {
        installed_driver::Uninstall();
        EXPECT_EQ(win32::registry::open_key_count(), 0u) << "every registry key closed";
    }

    static void add_devices_value(const char16_t* name) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kDevicesKey, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        if (name) {
            DWORD type = 0xC216;
            RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), 4);
        }
        RegCloseKey(key);
    }

    static HRESULT can_unload() {
        HMODULE m = GetModuleHandleA("DVASIO11-64");
        if (!m) return S_OK;
        // The module is loaded by COM; look its export up through a load of our own.
        HMODULE again = LoadLibraryA("C:\\Windows\\System32\\DVASIO11-64.dll");
        auto fn = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(again, "DllCanUnloadNow"));
        HRESULT hr = fn ? fn() : E_FAIL;
        FreeLibrary(again);
        return hr;
    }
};

TEST_F(AsioHost, WithoutTheDriverTheObjectIsMadeAndInitReportsTheConnection) {
    ui::DialogScript no_questions;
    IASIO* asio = installed_driver::Open();
    ASSERT_NE(asio, nullptr) << "no \"Devices\" key: the factory is still made";
    EXPECT_EQ(can_unload(), S_FALSE) << "an object lives";

    char name[32];
    asio->getDriverName(name);
    EXPECT_STREQ(name, "Tavrin ZX8");
    EXPECT_EQ(asio->getDriverVersion(), 2);
    char message[124];
    asio->getErrorMessage(message);
    EXPECT_STREQ(message, "Error connecting to kernel mode driver.") << "the construction error shows at once";
    EXPECT_EQ(asio->init(nullptr), ASIOFalse);
    asio->getErrorMessage(message);
    EXPECT_STREQ(message, "Error connecting to kernel mode driver.") << "init keeps the construction error";

    struct Call {
        const char* what;
        ASIOError result;
    } calls[] = {
        {"start", asio->start()},
        {"stop", asio->stop()},
        {"controlPanel", asio->controlPanel()},
        {"createBuffers", asio->createBuffers(nullptr, 0, 0, nullptr)},
        {"future", asio->future(kAsioCanTimeInfo, nullptr)},
        {"outputReady", asio->outputReady()},
    };
    for (const Call& c : calls) EXPECT_EQ(c.result, ASE_NotPresent) << c.what;

    IUnknown* unknown = nullptr;
    ASSERT_EQ(asio->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    void* other = &other;
    EXPECT_EQ(asio->QueryInterface(IID_IClassFactory, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    asio->Release();
    EXPECT_EQ(can_unload(), S_FALSE) << "the IUnknown reference is the same object";
    unknown->Release();
    EXPECT_EQ(can_unload(), S_OK) << "after the last release";
}

TEST_F(AsioHost, DevicesListDecidesTheDevicePathAndTheProduct) {
    // A list without an ASIO device: the product is not available.
    add_devices_value(u"tavrinzx8Midi000");
    EXPECT_EQ(installed_driver::Open(CLASS_E_CLASSNOTAVAILABLE), nullptr);
    // A listed ASIO device that cannot be opened: the object says so.
    add_devices_value(u"tavrinzx8Asio000");
    IASIO* asio = installed_driver::Open();
    ASSERT_NE(asio, nullptr);
    char message[124];
    asio->getErrorMessage(message);
    EXPECT_STREQ(message, "Error connecting to kernel mode driver.");
    asio->Release();
}

TEST_F(AsioHost, ClassObjectsAnswerAsTheExportsSay) {
    HMODULE m = LoadLibraryA("C:\\Windows\\System32\\DVASIO11-64.dll");
    ASSERT_NE(m, nullptr);
    auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(m, "DllGetClassObject"));
    auto can = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(m, "DllCanUnloadNow"));
    ASSERT_TRUE(get && can);
    EXPECT_EQ(GetProcAddress(m, "DllRegisterServer"), nullptr) << "the library registers nothing itself";

    void* out = &out;
    EXPECT_EQ(get(kClsid, IID_IDispatch, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    GUID other = kClsid;
    other.Data1 ^= 1;
    EXPECT_EQ(get(other, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);

    IClassFactory* factory = nullptr;
    ASSERT_EQ(get(kClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    EXPECT_EQ(factory->CreateInstance(nullptr, kClsid, nullptr), E_POINTER);
    factory->LockServer(TRUE);
    EXPECT_EQ(can(), S_FALSE) << "a server lock";
    factory->LockServer(FALSE);
    EXPECT_EQ(can(), S_OK);

    // Aggregation: with an outer unknown only IUnknown may be asked, and
    // the inner's IUnknown slots reach the outer one.
    struct Outer final : IUnknown {
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
            *ppv = this;
            ++refs;
            return S_OK;
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
        ULONG STDMETHODCALLTYPE Release() override { return --refs; }
        ULONG refs = 1;
    } outer;
    EXPECT_EQ(factory->CreateInstance(&outer, kClsid, &out), E_NOINTERFACE);
    IUnknown* inner = nullptr;
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)), S_OK);
    EXPECT_EQ(outer.refs, 1u);
    IASIO* asio = nullptr;
    ASSERT_EQ(inner->QueryInterface(kClsid, reinterpret_cast<void**>(&asio)), S_OK);
    EXPECT_EQ(outer.refs, 2u) << "the interface counts on the outer object";
    EXPECT_EQ(asio->getDriverVersion(), 2);
    IUnknown* reached = nullptr;
    asio->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&reached));
    EXPECT_EQ(reached, &outer);
    asio->Release();
    asio->Release();
    EXPECT_EQ(outer.refs, 1u);
    EXPECT_EQ(can(), S_FALSE) << "the inner object lives until the outer releases it";
    inner->Release();
    EXPECT_EQ(can(), S_OK);
    factory->Release();
    FreeLibrary(m);
}

}  // namespace
