/*
 * Tests GUID parsing and formatting, then the whole life of an in-process COM server:
 * registration, creation, string lookup, aggregation and unloading. The fixture links the built
 * server library into the system folder and initializes COM; a test then writes the class's
 * registry entry and creates objects through it. TearDown uninitializes COM and expects the
 * library to be gone and the registry keys closed. A test must therefore release every object,
 * factory and server lock it took, and keep its CoInitialize and CoUninitialize calls balanced.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "base/text.h"
#include "com/guid.h"
#include "com/module.h"
#include "com/objbase.h"
#include "com/strings.h"
#include "server/test_server.h"
#include "win32/folders.h"
#include "win32/registry.h"
#include "base/build_paths.h"

namespace {

TEST(Guid, ParsesOnlyTheBracedFormAndFormatsUpperCase) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"{F54E9431-5371-4679-B641-549827230AB3}", true},
        {"{f54e9431-5371-4679-b641-549827230ab3}", true},
        {"F54E9431-5371-4679-B641-549827230AB3", false},
        {"{F54E9431-5371-4679-B641-549827230AB3", false},
        {"{F54E9431-5371-4679-B641-549827230AB}", false},
        {"{F54E9431-5371-4679-B641-549827230AG3}", false},
        {"{F54E9431+5371-4679-B641-549827230AB3}", false},
        {"{F54E9431-5371-4679-B641-549827230AB3}x", false},
        {"", false},
    };
    for (const Case& c : cases) {
        auto g = com::parse_guid(std::string_view(c.text));
        EXPECT_EQ(g.has_value(), c.ok) << c.text;
        // A rejected text has no fields to compare. Both accepted spellings go on to the same
        // checks, so the lower-case one also shows that formatting changes the case.
        if (!g) continue;
        EXPECT_EQ(g->Data1, 0xF54E9431u);
        EXPECT_EQ(g->Data2, 0x5371);
        EXPECT_EQ(g->Data3, 0x4679);
        EXPECT_EQ(g->Data4[0], 0xB6);
        EXPECT_EQ(g->Data4[7], 0xB3);
        EXPECT_EQ(com::format_guid_ansi(*g), "{F54E9431-5371-4679-B641-549827230AB3}");
    }
    // The braced form has 38 characters, so 39 is the smallest buffer that also holds the
    // terminator; with 38 the call returns 0.
    WCHAR text[39];
    EXPECT_EQ(StringFromGUID2(CLSID_TestCounter, text, 38), 0);
    ASSERT_EQ(StringFromGUID2(CLSID_TestCounter, text, 39), 39);
    CLSID back{};
    ASSERT_EQ(CLSIDFromString(text, &back), S_OK);
    EXPECT_EQ(back, CLSID_TestCounter);
    EXPECT_EQ(CLSIDFromString(u"{nonsense}", &back), CO_E_CLASSSTRING);
}

// A machine with the test server registered under its class id at a path
// on the machine's system drive.
class ComServer : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::path dir = win32::host_path(u"C:\\Windows\\System32");
        std::filesystem::create_directories(dir);
        // create_symlink fails when the name exists, so a link left by an earlier test has to go
        // first.
        std::filesystem::remove(dir / "ZXTEST.DLL");
        std::filesystem::create_symlink(base::build_path("ZX_COM_TEST_SERVER"), dir / "ZXTEST.DLL");
        // S_OK is returned for a first initialization only. A test that left COM initialized would
        // make this S_FALSE and fail the next SetUp.
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
    }
    void TearDown() override {
        CoUninitialize();
        EXPECT_EQ(GetModuleHandleA("zxtest.dll"), nullptr) << "the last CoUninitialize frees an unused server";
        // Clears the registration so that the next test starts with an unknown class, which the
        // REGDB_E_CLASSNOTREG check in the first ComServer test relies on.
        RegDeleteTreeW(HKEY_CLASSES_ROOT, clsid_key().c_str());
        EXPECT_EQ(win32::registry::open_key_count(), 0u) << "every registry key closed";
    }
    static std::u16string clsid_key() { return u"CLSID\\" + com::format_guid(CLSID_TestCounter); }
    static void register_server(std::u16string_view path) {
        HKEY key = nullptr;
        std::u16string sub = clsid_key() + u"\\InprocServer32";
        ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The copy guarantees a terminator, which a string_view does not.
        std::u16string value(path);
        // A null value name writes the key's default value, where COM looks for the server's path.
        // The size is in bytes and includes the terminator: a path of 30 UTF-16 units takes (30 +
        // 1) * 2 = 62.
        RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * 2));
        RegCloseKey(key);
    }
    // Returns the new object with one reference that the caller must release. When a failure is
    // expected the result stays null, so callers can check both the code and the pointer.
    static ICounter* create(HRESULT expect = S_OK) {
        ICounter* c = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ICounter,
                                   reinterpret_cast<void**>(&c)),
                  expect);
        return c;
    }
};

TEST_F(ComServer, FailuresBeforeTheServerRuns) {
    ICounter* c = nullptr;
    // Undoes the initialization made by SetUp to reach the uninitialized state; it is made again
    // below so that TearDown still has one to undo.
    CoUninitialize();
    EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ICounter,
                               reinterpret_cast<void**>(&c)),
              CO_E_NOTINITIALIZED);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    // S_FALSE still counts as an initialization and needs its own CoUninitialize.
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    CoUninitialize();
    EXPECT_EQ(create(REGDB_E_CLASSNOTREG), nullptr);
    register_server(u"C:\\Windows\\System32\\MISSING.DLL");
    EXPECT_EQ(create(CO_E_DLLNOTFOUND), nullptr);
    // A library that is no server (the one holding the C math library).
    char math[MAX_PATH];
    // The address of cos leads to a library that certainly exists and loads but exports no class
    // object function, so the failure comes after loading, unlike the missing file above.
    ASSERT_GT(GetModuleFileNameA(com::module_of(reinterpret_cast<const void*>(&::cos)), math, sizeof math), 0u);
    register_server(base::to_u16(math));
    EXPECT_EQ(create(CO_E_ERRORINDLL), nullptr);
    register_server(u"C:\\Windows\\System32\\zxtest.dll");
    // The class is registered only under InprocServer32, so asking for a local server finds
    // nothing even though the path is now good.
    EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_LOCAL_SERVER, IID_ICounter,
                               reinterpret_cast<void**>(&c)),
              REGDB_E_CLASSNOTREG);
    // This request gets as far as the server: the library loads and a counter is built, but it
    // does not offer IDispatch. The failed object must leave nothing behind, or TearDown would
    // still find the library loaded.
    EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                               reinterpret_cast<void**>(&c)),
              E_NOINTERFACE);
    EXPECT_EQ(c, nullptr);
}

TEST_F(ComServer, CreatesThroughTheRegistryAndUnloadsAfterTheLastRelease) {
    // The registry path is a Windows path, read case-insensitively.
    register_server(u"c:\\windows\\system32\\zxtest.dll");
    ICounter* a = create();
    ASSERT_NE(a, nullptr);
    ICounter* b = create();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->Increment(), 1);
    EXPECT_EQ(a->Increment(), 2);
    EXPECT_EQ(b->Increment(), 1) << "two objects";
    EXPECT_EQ(a->Attaches(), 1) << "the library is loaded once and its entry point called once";

    HMODULE module = GetModuleHandleA("ZXTEST");
    ASSERT_NE(module, nullptr);
    char text[16];
    ASSERT_EQ(LoadStringA(module, kTestServerString, text, sizeof text), 6);
    EXPECT_STREQ(text, "Z\xE4hler") << "ANSI text of the server's own table";
    EXPECT_EQ(LoadStringA(module, kTestServerString, text, 3), 2);
    EXPECT_STREQ(text, "Z\xE4");
    EXPECT_EQ(LoadStringA(GetModuleHandleA(nullptr), kTestServerString, text, sizeof text), 0)
        << "another module's table";
    char path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(module, path, sizeof path), 0u);
    // The path names the link made by SetUp, not its target, and has the link's own case rather
    // than the lower-case spelling in the registry.
    EXPECT_STREQ(path, "C:\\Windows\\System32\\ZXTEST.DLL");

    a->Release();
    CoFreeUnusedLibraries();
    EXPECT_EQ(GetModuleHandleA("zxtest.dll"), module) << "an object is alive";
    IUnknown* u = nullptr;
    // The second reference is to the same object as b, so releasing b takes its count from 2 to 1
    // and the server stays in use.
    ASSERT_EQ(b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u)), S_OK);
    b->Release();
    CoFreeUnusedLibraries();
    EXPECT_EQ(GetModuleHandleA("zxtest.dll"), module) << "a reference through IUnknown is alive";
    u->Release();
    CoFreeUnusedLibraries();
    EXPECT_EQ(GetModuleHandleA("zxtest.dll"), nullptr) << "unloaded after the last release";

    ICounter* again = create();
    ASSERT_NE(again, nullptr);
    // The attach count is a global of the library. Unloading discards it, so the fresh copy counts
    // from 0 to 1; a copy that had stayed in memory and was attached again would report 2.
    EXPECT_EQ(again->Attaches(), 1) << "a new load starts afresh";
    again->Release();
}

TEST_F(ComServer, LockServerKeepsTheLibrary) {
    register_server(u"C:\\Windows\\System32\\ZXTEST.DLL");
    IClassFactory* f = nullptr;
    ASSERT_EQ(CoGetClassObject(CLSID_TestCounter, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&f)),
              S_OK);
    // With the factory released and no counter created, this lock is the only thing that keeps the
    // library loaded.
    f->LockServer(TRUE);
    f->Release();
    CoFreeUnusedLibraries();
    EXPECT_NE(GetModuleHandleA("zxtest.dll"), nullptr);
    // The first factory is gone, and this is a new object. It can still undo the lock because the
    // server keeps one lock count for all its factories.
    ASSERT_EQ(CoGetClassObject(CLSID_TestCounter, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&f)),
              S_OK);
    // Without this the lock would outlast the test and the server would still refuse to unload in
    // TearDown.
    f->LockServer(FALSE);
    f->Release();
}

// An outer object that aggregates the server's counter: ICounter comes
// from the inner object, every reference counts on the outer one.
class TOuter final : public IUnknown {
public:
    HRESULT init() {
        return CoCreateInstance(CLSID_TestCounter, this, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                reinterpret_cast<void**>(&inner_));
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown) return GetInterface(this, ppv);
        // The inner object supplies the interface but counts the new reference on this object, so
        // the caller's later Release arrives here.
        if (riid == IID_ICounter) return inner_->QueryInterface(riid, ppv);
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --refs;
        if (left == 0) {
            // If the inner's release calls AddRef and Release on this object, the count goes 1, 2,
            // 1 instead of reaching 0 again and deleting it twice.
            refs = 1;  // guards the inner's release
            inner_->Release();
            delete this;
        }
        return left;
    }
    ULONG refs = 1;
    // The inner's non-delegating unknown. References through it count on the inner itself, so the
    // outer owns the inner without keeping itself alive.
    IUnknown* inner_ = nullptr;
};

TEST_F(ComServer, AggregatedObjectForwardsItsUnknownToTheOuter) {
    register_server(u"C:\\Windows\\System32\\ZXTEST.DLL");
    ICounter* c = nullptr;
    // The factory refuses before it builds a counter, so nothing keeps a reference to probe and it
    // can live on the stack.
    TOuter probe;
    EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, &probe, CLSCTX_INPROC_SERVER, IID_ICounter,
                               reinterpret_cast<void**>(&c)),
              CLASS_E_NOAGGREGATION)
        << "an aggregated object hands out only its non-delegating unknown";

    auto* outer = new TOuter;
    ASSERT_EQ(outer->init(), S_OK);
    EXPECT_EQ(outer->refs, 1u) << "creating the inner does not count on the outer";
    ASSERT_EQ(outer->QueryInterface(IID_ICounter, reinterpret_cast<void**>(&c)), S_OK);
    EXPECT_EQ(outer->refs, 2u) << "the inner's interface counts on the outer";
    EXPECT_EQ(c->Increment(), 1);

    // The inner's IUnknown slots reach the outer object.
    IUnknown* u = nullptr;
    ASSERT_EQ(c->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u)), S_OK);
    // COM identity: asking any interface of the aggregate for IUnknown must give the same pointer,
    // the outer's.
    EXPECT_EQ(u, static_cast<IUnknown*>(outer));
    EXPECT_EQ(outer->refs, 3u);
    u->Release();
    c->AddRef();
    EXPECT_EQ(outer->refs, 3u);
    c->Release();
    // The first Release undoes the AddRef and this one gives back the reference from the outer's
    // QueryInterface, so the count goes 3, 2, 1.
    c->Release();
    EXPECT_EQ(outer->refs, 1u);

    HMODULE module = GetModuleHandleA("zxtest.dll");
    outer->Release();
    CoFreeUnusedLibraries();
    EXPECT_EQ(GetModuleHandleA("zxtest.dll"), nullptr) << "the outer's end releases the inner";
    (void)module;
}

}  // namespace
