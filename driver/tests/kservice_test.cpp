// The driver's kernel service layer on the kernel stand-in: strings,
// registry helpers, REFLIST, mutexes and time, caller buffers and user
// mappings.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "base/text.h"
#include "kernel/io.h"
#include "kernel/io_interface.h"
#include "kernel/ob.h"
#include "kernel/ps.h"
#include "kernel/rtl.h"
#include "kernel/zwreg.h"
#include "kservice/memory.h"
#include "kservice/reflist.h"
#include "kservice/registry.h"
#include "kservice/sync.h"
#include "kservice/usermap.h"
#include "kservice_fixture.h"
#include "machine/clock.h"
#include "kernel/pool_control.h"
#include "kernel/mm_control.h"

namespace {

// Length counts bytes without the terminator, so it is halved to get characters. The result is a
// copy and stays usable after FreeString.
std::u16string str(const UNICODE_STRING& s) { return std::u16string(s.Buffer, s.Length / sizeof(WCHAR)); }

// ---------------------------------------------------------------- memory and strings

using StringsTest = KServiceTest;

// Index 255 means no suffix. Any other index is printed in decimal, padded to at least three
// digits: 7 gives 007, 1000 keeps its four digits, and 256 is an ordinary number again. A null
// prefix or text counts as empty.
TEST_F(StringsTest, ComposeNameAppendsAThreeDigitIndexUnless255) {
    struct Case {
        const char16_t* prefix;
        const char16_t* text;
        ULONG index;
        const char16_t* expect;
    } cases[] = {
        {u"\\Device\\", u"tavrinzx8Asio", 7, u"\\Device\\tavrinzx8Asio007"},
        {u"\\Device\\", u"tavrinzx8Asio", 255, u"\\Device\\tavrinzx8Asio"},
        {u"card", u"", 0, u"card000"},
        {u"", u"x", 42, u"x042"},
        {nullptr, u"x", 999, u"x999"},
        {u"p", nullptr, 1000, u"p1000"},
        {u"p", u"t", 256, u"pt256"},
    };
    for (const auto& c : cases) {
        UNICODE_STRING out{};
        ASSERT_EQ(ComposeName(c.prefix, c.text, c.index, &out), STATUS_SUCCESS);
        EXPECT_EQ(str(out), c.expect) << c.index;
        // Length is in bytes, so half of it indexes the terminator: card000 has Length 14, and
        // Buffer[7] must be zero.
        EXPECT_EQ(out.Buffer[out.Length / 2], 0) << "zero-terminated";
        // The buffer is sized exactly, with room for one terminating character: Length 14 goes
        // with MaximumLength 16.
        EXPECT_EQ(out.MaximumLength, out.Length + 2);
        // One composed string is one allocation of this tag. As the count is read in each round,
        // it also shows that the FreeString of the round before gave its buffer back.
        EXPECT_EQ(kernel::pool::live_count(TAG_STR1), 1u);
        FreeString(&out);
        EXPECT_EQ(out.Buffer, nullptr);
    }
}

// NewString takes its capacity in characters and returns an empty string that the Rtl append
// functions can fill up to MaximumLength.
TEST_F(StringsTest, NewStringAndAllocZeroed) {
    UNICODE_STRING s{};
    ASSERT_EQ(NewString(&s, 255), STATUS_SUCCESS);
    EXPECT_EQ(s.Length, 0);
    // 255 characters of two bytes each.
    EXPECT_EQ(s.MaximumLength, 510);
    EXPECT_EQ(RtlAppendUnicodeToString(&s, u"parameters"), STATUS_SUCCESS);
    EXPECT_EQ(kernel::pool::live_count(TAG_STR4), 1u);
    FreeString(&s);
    FreeString(&s);  // empty: nothing
    UNICODE_STRING none{};
    EXPECT_EQ(NewString(&none, 0), STATUS_INVALID_PARAMETER);
    // 0x8000 characters would need 0x10000 bytes, one more than the 16-bit MaximumLength can hold.
    // Refusing the count keeps the size from wrapping to zero.
    EXPECT_EQ(NewString(&none, 0x8000), STATUS_INVALID_PARAMETER);

    auto* p = static_cast<UCHAR*>(AllocZeroed(300));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(p[i], 0);
    EXPECT_EQ(kernel::pool::live_count(TAG_UNI1), 1u);
    // AllocZeroed has no free function of its own here: the caller frees the block with the tag it
    // was allocated under.
    ExFreePoolWithTag(p, TAG_UNI1);
    // With allocations of this tag made to fail, AllocZeroed must hand back null instead of
    // clearing memory it did not get. The failure is switched off again before the test ends.
    kernel::pool::fail_tag(TAG_UNI1);
    EXPECT_EQ(AllocZeroed(8), nullptr);
    kernel::pool::clear_failures();
}

// ---------------------------------------------------------------- registry

class RegistryTest : public KServiceTest {
protected:
    static constexpr const char16_t* kParams = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kstest";
    // The handle count is taken after the key has been created, so it is the baseline a test must
    // return to. A test that opens a key has to close it, on the paths where a helper fails too.
    void SetUp() override {
        KServiceTest::SetUp();
        ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(kParams)), STATUS_SUCCESS);
        handles_ = kernel::open_handle_count();
    }
    // The handles are compared first, because the base TearDown shuts the kernel down.
    void TearDown() override {
        EXPECT_EQ(kernel::open_handle_count(), handles_);
        KServiceTest::TearDown();
    }
    // Writes straight through the Rtl function, past the helpers under test, so that a value can
    // be given any type and size. A failing ASSERT here leaves this helper but not the calling
    // test.
    void set(PCWSTR name, ULONG type, const void* data, ULONG size) {
        ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, kParams, name, type, const_cast<void*>(data), size),
                  STATUS_SUCCESS);
    }
    size_t handles_ = 0;
};

// Walks through the life of a card key with a volatile State below it, then the Devices key. A
// volatile key accepts volatile sub keys only, and that refusal is how the test recognises one.
TEST_F(RegistryTest, CreatesKeysVolatileOrNot) {
    HANDLE params = nullptr, card = nullptr, state = nullptr, child = nullptr;
    ASSERT_EQ(CreateKey(nullptr, kParams, &params), STATUS_SUCCESS) << "an absolute path opens it";
    ASSERT_EQ(CreateKey(params, u"card0", &card), STATUS_SUCCESS);
    ASSERT_EQ(CreateVolatileKey(card, u"State", &state), STATUS_SUCCESS);
    // The create fails, so child receives no handle that would have to be closed.
    EXPECT_EQ(CreateKey(state, u"Child", &child), STATUS_CHILD_MUST_BE_VOLATILE) << "State is volatile";
    ULONG v = 0x11;
    EXPECT_EQ(SetValue(state, u"InitStage", REG_DWORD, &v, sizeof v), STATUS_SUCCESS);
    ULONG got = 0;
    EXPECT_EQ(QueryDword(state, u"InitStage", &got), STATUS_SUCCESS);
    EXPECT_EQ(got, 0x11u);
    ZwClose(state);
    ZwClose(card);
    ZwClose(params);
    const std::u16string state_path = std::u16string(kParams) + u"\\card0\\State";
    // card0 still has State below it. Deletion does not recurse: sub keys must go first, from the
    // bottom up.
    EXPECT_EQ(DeleteKeyByPath((std::u16string(kParams) + u"\\card0").c_str()), STATUS_CANNOT_DELETE);
    EXPECT_EQ(DeleteKeyByPath(state_path.c_str()), STATUS_SUCCESS);
    EXPECT_EQ(DeleteKeyByPath(state_path.c_str()), STATUS_OBJECT_NAME_NOT_FOUND);

    // Nothing has created Devices so far, so OpenDevicesKey makes it, as a volatile key under the
    // given path.
    HANDLE devices = nullptr;
    ASSERT_EQ(OpenDevicesKey(kParams, &devices), STATUS_SUCCESS);
    v = 0xC216;
    EXPECT_EQ(SetValue(devices, u"tavrinzx8Asio000", REG_DWORD, &v, sizeof v), STATUS_SUCCESS);
    EXPECT_EQ(CreateKey(devices, u"Child", &child), STATUS_CHILD_MUST_BE_VOLATILE) << "Devices is volatile";
    ZwClose(devices);
    // The value was written through a handle and is read back by path. The default of 0 differs
    // from it, so a failed read would show.
    EXPECT_EQ(ReadCardValue((std::u16string(kParams) + u"\\Devices").c_str(), u"tavrinzx8Asio000", 0), 0xC216u);
    HANDLE missing = nullptr;
    // The parent must exist already; it is not created on the way to Devices.
    EXPECT_EQ(OpenDevicesKey(u"\\Registry\\Machine\\System\\Nowhere", &missing), STATUS_OBJECT_NAME_NOT_FOUND);
}

// Both type and size must match. The 8-byte value also holds 7 in its low half, so a read that
// merely cut it short would look right; the status has to tell them apart.
TEST_F(RegistryTest, QueryDwordTakesOnlyFourByteDwords) {
    const ULONG dword = 7;
    const ULONGLONG qword = 7;
    set(u"Dword", REG_DWORD, &dword, 4);
    set(u"Binary", REG_BINARY, &dword, 4);
    set(u"Long", REG_DWORD, &qword, 8);
    set(u"Short", REG_DWORD, &dword, 2);
    struct Case {
        const char16_t* name;
        NTSTATUS expect;
    } cases[] = {{u"Dword", STATUS_SUCCESS},
                 {u"Binary", STATUS_OBJECT_TYPE_MISMATCH},
                 {u"Long", STATUS_OBJECT_TYPE_MISMATCH},
                 {u"Short", STATUS_OBJECT_TYPE_MISMATCH},
                 {u"Missing", STATUS_OBJECT_NAME_NOT_FOUND}};
    HANDLE key = nullptr;
    ASSERT_EQ(CreateKey(nullptr, kParams, &key), STATUS_SUCCESS);
    for (const auto& c : cases) {
        // A marker that none of the stored values equals, so a write on a failing path shows.
        ULONG v = 0xDEAD;
        EXPECT_EQ(QueryDword(key, c.name, &v), c.expect) << base::to_utf8(std::u16string(c.name));
        EXPECT_EQ(v, NT_SUCCESS(c.expect) ? 7u : 0xDEADu) << "untouched on failure";
    }
    ZwClose(key);
}

// The caller puts the default into the buffer beforehand. The function returns 1 when it has
// replaced it with the stored value and 0 when the default stands, whatever the reason.
TEST_F(RegistryTest, ReadValueDefaultKeepsTheDefaultUnlessRead) {
    const ULONG dword = 500;
    const UCHAR blob[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    set(u"IRQ_TIMERINTERVAL", REG_DWORD, &dword, 4);
    set(u"Text", REG_SZ, u"500", 8);
    set(u"Block", REG_BINARY, blob, 8);

    ULONG v = 128;
    EXPECT_EQ(ReadValueDefault(kParams, u"IRQ_TIMERINTERVAL", &v, REG_DWORD, 4), 1);
    EXPECT_EQ(v, 500u);
    v = 128;
    EXPECT_EQ(ReadValueDefault(kParams, u"WDMA_MINMAPPINGSIZE", &v, REG_DWORD, 4), 0);
    EXPECT_EQ(v, 128u) << "missing";
    // The stored text is 8 bytes long, three characters and a terminator. Here the type already
    // rules it out for a REG_DWORD read.
    EXPECT_EQ(ReadValueDefault(kParams, u"Text", &v, REG_DWORD, 4), 0);
    EXPECT_EQ(v, 128u) << "a string is not written into a dword";
    EXPECT_EQ(ReadValueDefault(u"\\Registry\\Machine\\Nowhere", u"X", &v, REG_DWORD, 4), 0);
    EXPECT_EQ(v, 128u) << "no key";

    // A binary value whose size equals the buffer is copied whole.
    UCHAR exact[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(ReadValueDefault(kParams, u"Block", exact, REG_BINARY, 8), 1);
    EXPECT_EQ(std::memcmp(exact, blob, 8), 0);
    // The stored block has 8 bytes and the buffer 4. Nothing is cut to fit: the read counts as
    // failed.
    UCHAR small[4] = {9, 9, 9, 9};
    EXPECT_EQ(ReadValueDefault(kParams, u"Block", small, REG_BINARY, 4), 0);
    EXPECT_EQ(small[0], 9) << "too large for the buffer: the default, not the size marker";
    UCHAR none[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    EXPECT_EQ(ReadValueDefault(kParams, u"Missing", none, REG_BINARY, 8), 0);
    EXPECT_EQ(none[0], 9);
    EXPECT_EQ(none[3], 9);
}

// A value of the right type and another size reads as missing: nothing of
// it reaches the caller's buffer, nor anything beyond it.
TEST_F(RegistryTest, ReadValueDefaultTakesOnlyTheExactSize) {
    // Stored sizes lie on both sides of the size asked for, such as 2 and 8 bytes for a 4-byte
    // field, or 4 and 12 for an 8-byte one.
    struct Case {
        ULONG type;
        ULONG stored;  // bytes written
        ULONG field;   // bytes the caller reads
    } const cases[] = {{REG_DWORD, 2, 4},  {REG_DWORD, 8, 4},  {REG_DWORD, 16, 4},
                       {REG_DWORD, 64, 4}, {REG_BINARY, 4, 8}, {REG_BINARY, 12, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.stored));
        // Stored bytes are 0x5A and the buffer is filled with 0x11, so a single copied byte is
        // visible.
        std::vector<UCHAR> data(c.stored, 0x5A);
        set(u"Sized", c.type, data.data(), c.stored);
        // Larger than the biggest stored value, 64 bytes. A copy that ignored the field size would
        // still land inside this array, where the loop below finds it, and not elsewhere on the
        // stack.
        UCHAR buffer[80];
        std::memset(buffer, 0x11, sizeof buffer);
        EXPECT_EQ(ReadValueDefault(kParams, u"Sized", buffer, c.type, c.field), 0);
        for (UCHAR b : buffer) ASSERT_EQ(b, 0x11);
    }
}

// Both helpers take the path of a card key and open it themselves. A missing value gives the
// passed default, 3; after the write the same call gives 5. Writing does not create a missing key.
TEST_F(RegistryTest, CardValuesAreDwordsOfTheCardKey) {
    const std::u16string card = std::u16string(kParams) + u"\\card1";
    ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(card.c_str())), STATUS_SUCCESS);
    EXPECT_EQ(ReadCardValue(card.c_str(), u"ClockMode", 3), 3u);
    EXPECT_EQ(WriteCardValue(card.c_str(), u"ClockMode", 5), STATUS_SUCCESS);
    EXPECT_EQ(ReadCardValue(card.c_str(), u"ClockMode", 3), 5u);
    EXPECT_NE(WriteCardValue((card + u"\\none").c_str(), u"ClockMode", 5), STATUS_SUCCESS) << "no such key";
}

// The smallest driver that can carry a device interface: one unnamed device with an instance path.
// If creating the device fails, that status becomes the result of loading the driver.
NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // IoDeleteDevice takes the device off the driver's list, so the head moves on until the list
    // is empty and the loop ends.
    driver->DriverUnload = [](PDRIVER_OBJECT d) {
        while (d->DeviceObject) IoDeleteDevice(d->DeviceObject);
    };
    PDEVICE_OBJECT pdo = nullptr;
    const NTSTATUS s = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo);
    if (NT_SUCCESS(s)) kernel::io::set_device_instance(pdo, u"ROOT\\KSTEST\\0000");
    return s;
}

// OpenStateKey gets from the interface's symbolic link to its registry key and creates State
// there. The test then takes the same way by hand and must find the value it wrote.
TEST_F(RegistryTest, StateKeyIsAVolatileSubKeyOfTheInterface) {
    ASSERT_EQ(kernel::io::load_driver(u"kstest", TestDriverEntry), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo = kernel::io::find_driver(u"kstest")->DeviceObject;
    const GUID cls{0x1234ABCD, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
    UNICODE_STRING link{};
    ASSERT_EQ(IoRegisterDeviceInterface(pdo, &cls, nullptr, &link), STATUS_SUCCESS);
    HANDLE state = nullptr, child = nullptr;
    ASSERT_EQ(OpenStateKey(&link, &state), STATUS_SUCCESS);
    ULONG v = 4;
    EXPECT_EQ(SetValue(state, u"InitStage", REG_DWORD, &v, sizeof v), STATUS_SUCCESS);
    EXPECT_EQ(CreateKey(state, u"Child", &child), STATUS_CHILD_MUST_BE_VOLATILE);
    ZwClose(state);
    HANDLE params = nullptr;
    ASSERT_EQ(IoOpenDeviceInterfaceRegistryKey(&link, KEY_ALL_ACCESS, &params), STATUS_SUCCESS);
    HANDLE again = nullptr;
    // Creating a key that exists opens it, so finding InitStage below proves that this is the
    // State key written through the first handle.
    ASSERT_EQ(CreateVolatileKey(params, u"State", &again), STATUS_SUCCESS);
    EXPECT_EQ(QueryDword(again, u"InitStage", &v), STATUS_SUCCESS);
    EXPECT_EQ(v, 4u);
    ZwClose(again);
    ZwClose(params);
    // IoRegisterDeviceInterface allocated the link's buffer, and the caller has to free it.
    RtlFreeUnicodeString(&link);
    EXPECT_EQ(kernel::io::unload_driver(u"kstest"), STATUS_SUCCESS);
}

// ---------------------------------------------------------------- REFLIST

struct Item {
    // Also the index into g_destroyed, so it must stay between 0 and 7.
    int id;
    // The pointer field ListFindByField compares; in the fixture each item points to its own entry
    // of keys.
    void* key;
};

// Destructor runs per item id. Being global, the counts outlast a test and are cleared in SetUp.
int g_destroyed[8];
// The callback receives the data pointer that ListNewElement handed out, not the element header.
void DestroyItem(PVOID data) { ++g_destroyed[static_cast<Item*>(data)->id]; }

// Holds a list of four linked items and the creator's reference on each. A test that drops such a
// reference must set the slot to null, or TearDown would touch freed memory.
class ListTest : public KServiceTest {
protected:
    // ListNewElement returns an unlinked element with one reference, the creator's; ListInsert
    // links it at the end, so the order is 0, 1, 2, 3.
    void SetUp() override {
        KServiceTest::SetUp();
        std::memset(g_destroyed, 0, sizeof g_destroyed);
        list = ListCreate(sizeof(Item));
        ASSERT_NE(list, nullptr);
        for (int i = 0; i < 4; ++i) {
            items[i] = static_cast<Item*>(ListNewElement(list));
            ASSERT_NE(items[i], nullptr);
            items[i]->id = i;
            items[i]->key = &keys[i];
            ListInsert(list, items[i]);
        }
    }
    // An item is taken off in two steps: marking it dead ends its life in the list, and the
    // release drops the creator's reference. ListDelete succeeds on an empty list only, and it
    // must run before the base counts what is left in the pool.
    void TearDown() override {
        for (Item* it : items)
            if (it && ListMarkDead(list, it, DestroyItem)) ListRelease(list, it);
        EXPECT_TRUE(ListDelete(list));
        KServiceTest::TearDown();
    }
    // Returns the ids of the live items in list order. The next item is fetched while the current
    // one is still referenced, because the release may free it and its links with it. Each
    // reference taken is dropped, so a walk leaves the counts as they were.
    std::string walk() {
        std::string s;
        for (auto* p = static_cast<Item*>(ListFirstRef(list)); p;) {
            s += static_cast<char>('0' + p->id);
            auto* next = static_cast<Item*>(ListNextRef(list, p));
            ListRelease(list, p);
            p = next;
        }
        return s;
    }
    REFLIST* list = nullptr;
    Item* items[4] = {};
    int keys[4] = {};
};

// An empty list is a ring made of the head alone, so First and Last point back to it. Iteration
// must recognise the head and return null, not treat it as an element.
TEST_F(ListTest, TheHeadIsTheRingOfAnEmptyList) {
    REFLIST* empty = ListCreate(16);
    EXPECT_EQ(empty->First, reinterpret_cast<LIST_ELEMENT*>(empty));
    EXPECT_EQ(empty->Last, reinterpret_cast<LIST_ELEMENT*>(empty));
    EXPECT_EQ(empty->DataSize, 16u);
    EXPECT_EQ(ListFirst(empty), nullptr);
    EXPECT_EQ(ListFirstRef(empty), nullptr);
    EXPECT_TRUE(ListDelete(empty));
    // A refused delete leaves the list intact, and TearDown still uses it.
    EXPECT_FALSE(ListDelete(list)) << "not empty";
}

TEST_F(ListTest, IterationSkipsDeadElements) {
    EXPECT_EQ(walk(), "0123");
    ListInsert(list, items[1]);  // already linked: stays where it is
    EXPECT_EQ(walk(), "0123");
    // TRUE comes back once per element. Whoever gets it is the one to drop the creator's
    // reference, which keeps two callers from both doing so.
    EXPECT_TRUE(ListMarkDead(list, items[0], DestroyItem));
    EXPECT_FALSE(ListMarkDead(list, items[0], DestroyItem)) << "already dead";
    EXPECT_TRUE(ListMarkDead(list, items[2], DestroyItem));
    EXPECT_EQ(walk(), "13");
    // ListFirst takes no reference, so there is nothing to release here, unlike with ListFirstRef.
    EXPECT_EQ(static_cast<Item*>(ListFirst(list))->id, 1);
    ListRelease(list, items[0]);
    ListRelease(list, items[2]);
    items[0] = items[2] = nullptr;
    // Both destructors ran at the releases, and two of the four elements remain in the pool.
    EXPECT_EQ(g_destroyed[0] + g_destroyed[2], 2);
    EXPECT_EQ(kernel::pool::live_count(TAG_LSTI), 2u);
}

// Item 1 has two references, the creator's and the one from the find. Marking it dead hides it
// from walks and finds at once, but the destructor waits for the second release.
TEST_F(ListTest, AReferencedDeadElementLivesUntilItsLastRelease) {
    auto* held = static_cast<Item*>(ListFindByField(list, offsetof(Item, key), &keys[1]));
    ASSERT_EQ(held, items[1]);
    EXPECT_TRUE(ListMarkDead(list, items[1], DestroyItem));
    ListRelease(list, items[1]);  // the creator's reference
    items[1] = nullptr;
    EXPECT_EQ(g_destroyed[1], 0) << "still referenced";
    EXPECT_EQ(walk(), "023");
    // A null result carries no reference, so no release follows.
    EXPECT_EQ(ListFindByField(list, offsetof(Item, key), &keys[1]), nullptr) << "dead";
    // A holder can still walk on from the dead element.
    auto* next = static_cast<Item*>(ListNextRef(list, held));
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->id, 2);
    ListRelease(list, next);
    // The write also keeps the id right for DestroyItem, which uses it as an index at the release
    // below.
    held->id = 1;  // still usable
    ListRelease(list, held);
    EXPECT_EQ(g_destroyed[1], 1);
    EXPECT_EQ(walk(), "023");
}

TEST_F(ListTest, FindByFieldMatchesThePointerAtTheOffset) {
    auto* found = static_cast<Item*>(ListFindByField(list, offsetof(Item, key), &keys[3]));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->id, 3);
    ListRelease(list, found);
    int other = 0;
    EXPECT_EQ(ListFindByField(list, offsetof(Item, key), &other), nullptr);
    // The whole pointer must lie within the data. Item takes 16 bytes with 8-byte pointers, so a
    // field at 12 would end at 20.
    EXPECT_EQ(ListFindByField(list, sizeof(Item) - 4, &keys[0]), nullptr) << "field past the data";
}

// The destructor is handed over by ListMarkDead, which refuses an element that is not linked. The
// single release then frees the memory without a callback, leaving the fixture's four elements.
TEST_F(ListTest, AnElementNeverInsertedIsFreedAtItsRelease) {
    auto* loose = static_cast<Item*>(ListNewElement(list));
    loose->id = 5;
    EXPECT_FALSE(ListMarkDead(list, loose, DestroyItem)) << "not linked";
    ListRelease(list, loose);
    EXPECT_EQ(g_destroyed[5], 0) << "no destructor was given";
    EXPECT_EQ(kernel::pool::live_count(TAG_LSTI), 4u);
}

// ---------------------------------------------------------------- mutexes and time

using SyncTest = KServiceTest;

// The owner may wait again without blocking, but each wait needs its own release: after two waits
// the mutex is free after the second KeReleaseMutex. A null mutex counts as acquired, with nothing
// to release.
TEST_F(SyncTest, NewMutexIsRecursiveForItsOwner) {
    PKMUTEX m = NewMutex();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(WaitMutex(m), STATUS_SUCCESS);
    EXPECT_EQ(WaitMutex(m), STATUS_SUCCESS);
    EXPECT_EQ(WaitMutex(nullptr), STATUS_SUCCESS);
    NTSTATUS other = STATUS_SUCCESS;
    std::thread([&] {
        // A zero timeout asks without waiting. Blocking here would hang the test, since this
        // thread joins the other while holding the mutex.
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        other = KeWaitForSingleObject(m, Executive, KernelMode, FALSE, &zero);
    }).join();
    EXPECT_EQ(other, STATUS_TIMEOUT) << "held by this thread";
    KeReleaseMutex(m, FALSE);
    KeReleaseMutex(m, FALSE);
    // Wait and release happen in the same thread, because a kernel mutex may be released by its
    // owner only.
    std::thread([&] {
        other = WaitMutex(m);
        KeReleaseMutex(m, FALSE);
    }).join();
    EXPECT_EQ(other, STATUS_SUCCESS);
    ExFreePoolWithTag(m, TAG_THRP);
}

// A thread may not sleep at DISPATCH_LEVEL, so the delay has to stall and let the virtual clock
// move on.
TEST_F(SyncTest, DelayMsAtDispatchLevelSpinsForTheTime) {
    for (ULONG ms : {1u, 3u, 20u}) {
        const ULONGLONG before = KeQueryInterruptTime();
        const auto real = std::chrono::steady_clock::now();
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        DelayMs(ms);
        KeLowerIrql(old);
        const ULONGLONG elapsed = KeQueryInterruptTime() - before;
        // Interrupt time counts units of 100 ns, 10000 to the millisecond. For 3 ms the result
        // must be at least 30000 and below 31000, which allows 100 microseconds of excess.
        EXPECT_GE(elapsed, ULONGLONG{ms} * 10000) << ms;
        EXPECT_LT(elapsed, ULONGLONG{ms} * 10000 + 1000) << ms << ": no more than a short stall longer";
        EXPECT_LT(std::chrono::steady_clock::now() - real, std::chrono::seconds(2)) << "virtual time, no sleep";
    }
}

TEST_F(SyncTest, DelayMsAtPassiveLevelSleeps) {
    // Atomic, because the sleeper thread writes them while this one polls.
    std::atomic<bool> started{false}, done{false};
    std::thread t([&] {
        started = true;
        DelayMs(500);
        done = true;
    });
    while (!started) std::this_thread::yield();
    // The sleeper waits on the clock: time moves only when advanced.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done);
    // 499 ms leaves the 500 ms delay unfinished; the 1 ms further down completes it.
    machine::clock().advance(std::chrono::milliseconds(499));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done) << "1 ms early";
    machine::clock().advance(std::chrono::milliseconds(1));
    // Waking takes real time even though the clock is virtual, so done is polled for 5000 rounds
    // of about 1 ms before the test gives up.
    for (int i = 0; i < 5000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(done);
    if (!done) machine::clock().advance(std::chrono::seconds(1));  // never leave the sleeper behind
    t.join();
}

// InitNowNs sets the origin, so it comes before the first NowNs. The last check compares the
// absolute value, which holds only if counting began at zero.
TEST_F(SyncTest, NowNsIsExactAtLargeCounts) {
    InitNowNs();
    const ULONGLONG t0 = NowNs();
    // The odd 100 ns at the end would be lost if the conversion rounded to microseconds.
    machine::clock().advance(std::chrono::nanoseconds(1'500'000'100));
    EXPECT_EQ(NowNs() - t0, 1'500'000'100u);
    // Past the count where c x 10^9 overflows 64 bits (about 30 minutes).
    machine::clock().advance(std::chrono::hours(24 * 40));
    EXPECT_EQ(NowNs(), 1'500'000'100u + 40ull * 24 * 3600 * 1'000'000'000u);
}

// ---------------------------------------------------------------- buffers and mappings

class UserMapTest : public KServiceTest {
protected:
    // The processes go first, while the kernel is still up, because the base TearDown shuts down
    // memory management and then the kernel.
    void TearDown() override {
        app.reset();
        other.reset();
        KServiceTest::TearDown();
    }
    // Runs f with p as the current process and passes on its result, if it has one. Locking and
    // mapping act on the current process, so the tests choose the caller this way.
    template <class F>
    decltype(auto) in(kernel::Process& p, F&& f) {
        return kernel::run_in_process(p, std::forward<F>(f));
    }
    // Created with the fixture object, before SetUp has filled kernel_.
    std::shared_ptr<kernel::LocalProcess> app = kernel::create_process(u"asiohost.exe");
    std::shared_ptr<kernel::LocalProcess> other = kernel::create_process(u"other.exe");
};

// The returned address and the caller's buffer are two views of the same locked pages, so text
// written through one is read through the other. The address and the MDL belong together and go
// back to UnlockCallerBuffer as a pair.
TEST_F(UserMapTest, LockCallerBufferGivesTheSystemAddressOfTheCallersBuffer) {
    auto* buf = static_cast<char*>(app->allocate_user(100));
    PMDL mdl = nullptr;
    auto* sys = static_cast<char*>(in(*app, [&] { return LockCallerBuffer(buf + 4, 40, &mdl); }));
    ASSERT_NE(sys, nullptr);
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(kernel::pool::live_count(TAG_UNI), 1u) << "the MDL";
    EXPECT_TRUE(mdl->MdlFlags & MDL_PAGES_LOCKED);
    std::strcpy(sys, "status");
    EXPECT_STREQ(buf + 4, "status");
    in(*app, [&] { UnlockCallerBuffer(sys, mdl); });
    EXPECT_EQ(kernel::mm::stats().locked_mdls, 0u);
}

TEST_F(UserMapTest, LockCallerBufferRefusesBadBuffersAndHighIrql) {
    auto* buf = static_cast<char*>(app->allocate_user(100));
    // Registered as user memory without write access. LockCallerBuffer asks for modify access, so
    // it must refuse it although reading would work.
    alignas(8) static char ro[16];
    app->add_user_range(ro, sizeof ro, false);
    int kernel_local = 0;
    struct Case {
        const char* name;
        void* address;
        ULONG length;
        KIRQL irql;
    } cases[] = {
        {"not user memory", &kernel_local, 4, PASSIVE_LEVEL},
        {"past the buffer's pages", buf, 2 * PAGE_SIZE, PASSIVE_LEVEL},
        {"read-only (modify access)", ro, sizeof ro, PASSIVE_LEVEL},
        {"kernel address", reinterpret_cast<void*>(0xFFFF800000001000ull), 8, PASSIVE_LEVEL},
        {"null", nullptr, 8, PASSIVE_LEVEL},
        {"empty", buf, 0, PASSIVE_LEVEL},
        {"good buffer at DISPATCH_LEVEL", buf, 8, DISPATCH_LEVEL},
    };
    for (const auto& c : cases) {
        // Starts out non-null, so the check below shows that a refusal stores null and does not
        // just leave the variable alone.
        PMDL mdl = reinterpret_cast<PMDL>(1);
        PVOID sys = in(*app, [&] {
            KIRQL old;
            KeRaiseIrql(c.irql, &old);
            PVOID r = LockCallerBuffer(c.address, c.length, &mdl);
            // The level is restored inside the lambda, before the thread leaves the process.
            KeLowerIrql(old);
            return r;
        });
        EXPECT_EQ(sys, nullptr) << c.name;
        EXPECT_EQ(mdl, nullptr) << c.name;
        EXPECT_EQ(kernel::pool::live_count(TAG_UNI), 0u) << c.name;
    }
    // The same buffer is good inside app. Called from outside, the address means nothing in the
    // current process.
    PMDL mdl = nullptr;
    EXPECT_EQ(LockCallerBuffer(buf, 8, &mdl), nullptr) << "from the system process";
}

// Views consist of whole pages, so the mapping starts at the page boundary and the offset, here
// 0x40, is added to the address the caller gets.
TEST_F(UserMapTest, MapToCallerKeepsTheOffsetWithinThePage) {
    auto* kva = static_cast<char*>(AllocContiguous(2 * PAGE_SIZE));
    ASSERT_NE(kva, nullptr);
    // Samples every 97th byte across both pages.
    for (int i = 0; i < 2 * static_cast<int>(PAGE_SIZE); i += 97) ASSERT_EQ(kva[i], 0) << "zeroed";
    // The end of the block must lie below 4 GB, within reach of 32-bit physical addresses.
    EXPECT_LT(MmGetPhysicalAddress(kva).QuadPart + 2 * PAGE_SIZE, 0x100000000ll);
    in(*app, [&] {
        auto* user = static_cast<char*>(MapToCaller(kva + 0x40, 0x1000, PAGE_READWRITE));
        ASSERT_NE(user, nullptr);
        EXPECT_EQ(reinterpret_cast<ULONG_PTR>(user) & 0xFFF, 0x040u);
        // The view begins at kva + 0x40, so 0xFC0 further on is kva + 0x1000, the first byte of
        // the second page.
        std::strcpy(user + 0xFC0, "across the page");
        EXPECT_STREQ(kva + 0x1000, "across the page");
        std::strcpy(kva + 0x40, "kernel");
        EXPECT_STREQ(user, "kernel");
        auto* ro = static_cast<char*>(MapToCaller(kva, 16, PAGE_READONLY));
        ASSERT_NE(ro, nullptr);
        EXPECT_STREQ(ro + 0x40, "kernel");
        // The last argument asks for write access, which this view must not give.
        EXPECT_FALSE(app->probe(reinterpret_cast<ULONG_PTR>(ro), 1, true)) << "read-only view";
        EXPECT_EQ(MapToCaller(kva, 16, PAGE_EXECUTE_READWRITE), nullptr);
        // The address goes back as it was handed out, with the 0x40 still in it.
        EXPECT_EQ(UnmapFromCaller(user), STATUS_SUCCESS);
        EXPECT_EQ(UnmapFromCaller(ro), STATUS_SUCCESS);
        EXPECT_EQ(UnmapFromCaller(ro), STATUS_NOT_MAPPED_VIEW);
    });
    EXPECT_EQ(MapToCaller(kva, 16, PAGE_READWRITE), nullptr) << "a system thread has no user space";
    FreeContiguous(kva);
}

TEST_F(UserMapTest, MapToCallerRefusesMemoryNotAllocatedForMapping) {
    auto* zeroed = static_cast<char*>(AllocZeroed(2 * PAGE_SIZE));
    auto* kva = static_cast<char*>(AllocContiguous(PAGE_SIZE));
    in(*app, [&] {
        EXPECT_EQ(MapToCaller(zeroed, 64, PAGE_READWRITE), nullptr) << "pool";
        // Half a page in, a full page reaches 0x1800, but the block ends at 0x1000.
        EXPECT_EQ(MapToCaller(kva + 0x800, PAGE_SIZE, PAGE_READWRITE), nullptr) << "into the next page";
        EXPECT_EQ(MapToCaller(nullptr, 64, PAGE_READWRITE), nullptr);
        EXPECT_EQ(MapToCaller(kva, 0, PAGE_READWRITE), nullptr);
    });
    // A refused request leaves no view behind, not even a partial one.
    EXPECT_TRUE(app->views().empty());
    FreeContiguous(kva);
    ExFreePoolWithTag(zeroed, TAG_UNI1);
}

// UnmapRecord uses up the record whether or not it can unmap. From any process but the owner it
// returns FALSE and leaves the view in place, since the same address there could belong to
// something else.
TEST_F(UserMapTest, UnmapRecordFromAnotherProcessLeavesTheView) {
    auto* kva = static_cast<char*>(AllocContiguous(PAGE_SIZE));
    MAPPING_RECORD* rec = in(*app, [&] { return MapToCallerRecord(kva, 64, PAGE_READWRITE); });
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Process, app->eprocess());
    MAPPING_RECORD* rec2 = in(*app, [&] { return MapToCallerRecord(kva, 64, PAGE_READWRITE); });
    ASSERT_NE(rec2, nullptr);
    // Read now, because the record is gone after UnmapRecord.
    auto* user = static_cast<char*>(rec->UserAddress);
    // The other process's address space does not hold the view: nothing
    // of it, or of the owner's view, is touched.
    EXPECT_FALSE(in(*other, [&] { return UnmapRecord(rec); }));
    EXPECT_EQ(app->views().size(), 2u);
    std::strcpy(user, "still there");
    EXPECT_STREQ(kva, "still there");
    EXPECT_FALSE(UnmapRecord(rec2)) << "nor from a system thread";
    EXPECT_EQ(app->views().size(), 2u);

    MAPPING_RECORD* own = in(*app, [&] { return MapToCallerRecord(kva, 64, PAGE_READONLY); });
    EXPECT_TRUE(in(*app, [&] { return UnmapRecord(own); }));
    // The third view was added and removed again; the two whose records are gone remain.
    EXPECT_EQ(app->views().size(), 2u) << "only its own view went";
    EXPECT_EQ(kernel::pool::live_count(TAG_UNI), 0u) << "every record is freed";
    // Takes down the two remaining views as well, so the fixture finds none at the end.
    FreeContiguous(kva);
}

// Three views, over different pages and in two processes, hang on one block. FreeContiguous,
// called from neither process, must remove them all, or a process would keep access to pages that
// have been given back.
TEST_F(UserMapTest, FreeingMemoryLeavesNoView) {
    auto* kva = static_cast<char*>(AllocContiguous(3 * PAGE_SIZE));
    in(*app, [&] { ASSERT_NE(MapToCaller(kva + PAGE_SIZE, 16, PAGE_READWRITE), nullptr); });
    in(*app, [&] { ASSERT_NE(MapToCaller(kva, 3 * PAGE_SIZE, PAGE_READONLY), nullptr); });
    in(*other, [&] { ASSERT_NE(MapToCaller(kva + 2 * PAGE_SIZE, 16, PAGE_READWRITE), nullptr); });
    EXPECT_EQ(kernel::mm::stats().views, 3u);
    FreeContiguous(kva);
    EXPECT_EQ(kernel::mm::stats().views, 0u);
    EXPECT_TRUE(app->views().empty());
    EXPECT_TRUE(other->views().empty());
}

// Ending a process removes its own views and no others. The memory stays allocated until
// FreeContiguous, which here also clears the view of the other process.
TEST_F(UserMapTest, EndingAProcessUnmapsItsViews) {
    auto* kva = static_cast<char*>(AllocContiguous(PAGE_SIZE));
    auto* user = static_cast<char*>(in(*app, [&] { return MapToCaller(kva, 16, PAGE_READWRITE); }));
    ASSERT_NE(user, nullptr);
    in(*other, [&] { ASSERT_NE(MapToCaller(kva, 16, PAGE_READWRITE), nullptr); });
    app->terminate();
    EXPECT_TRUE(app->views().empty());
    EXPECT_EQ(other->views().size(), 1u);
    // The process object still exists, but an ended process gets no new view.
    EXPECT_EQ(in(*app, [&] { return MapToCaller(kva, 16, PAGE_READWRITE); }), nullptr) << "an ended process";
    FreeContiguous(kva);
}

}  // namespace
