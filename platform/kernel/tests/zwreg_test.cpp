/*
 * Drives the Zw registry calls and the Rtl registry helpers against an in-memory store made anew
 * for each test, and pins their statuses, record layouts and buffer rules. SetUp makes the store
 * current and creates the parameters key; the tests then open that key with params() and work
 * through thin wrappers that build the counted names and object attributes. A derived fixture adds
 * a fixed set of values for the Rtl query tests. A test must close the handles it opens, because
 * TearDown compares the open handle count with the one taken when the fixture was built.
 */
#include "kernel/zwreg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/ex.h"
#include "kernel/ke.h"
#include "kernel/rtl.h"
#include "kernel_fixture.h"
#include "machine/registry.h"

namespace {

constexpr char16_t kParams[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tavrinzx8\\Parameters";

// A counted string over a literal or std::u16string that outlives it.
UNICODE_STRING us(std::u16string_view s) {
    // Both lengths are in bytes and leave out any terminator. The result points into the storage
    // behind s. From 32768 characters on, the byte count no longer fits a USHORT and would wrap to
    // 0.
    return UNICODE_STRING{static_cast<USHORT>(s.size() * 2), static_cast<USHORT>(s.size() * 2),
                          const_cast<PWSTR>(s.data())};
}

class ZwRegTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        // The store must be current before the next line, which creates the key that params()
        // opens in the tests.
        machine::registry::set_current(machine::registry::Store::open_memory());
        ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(kParams)), STATUS_SUCCESS);
    }
    void TearDown() override {
        // Counted while the store is still current. A test that returns early from a failed ASSERT
        // skips its ZwClose calls, so it may report a second failure here that is only a
        // consequence of the first.
        EXPECT_EQ(kernel::open_handle_count(), handles_before_);
        machine::registry::set_current(nullptr);
        KernelTest::TearDown();
    }

    // With a null root the name must be a full path; with a key handle it is relative to that key
    // and has no leading backslash. The attributes keep only a pointer to n, so n has to live
    // until the call returns.
    NTSTATUS create(HANDLE root, std::u16string_view name, ULONG options, HANDLE* h, ULONG* disp = nullptr) {
        UNICODE_STRING n = us(name);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &n, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        return ZwCreateKey(h, KEY_ALL_ACCESS, &oa, 0, nullptr, options, disp);
    }
    // Follows the same naming rules as create, but a missing key gives an error status instead of
    // being made.
    NTSTATUS open(HANDLE root, std::u16string_view name, HANDLE* h) {
        UNICODE_STRING n = us(name);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &n, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        return ZwOpenKey(h, KEY_READ, &oa);
    }
    // The caller owns the handle and has to close it. This uses EXPECT because gtest's ASSERT
    // macros need a function returning void, so a failed open is reported but the test carries on.
    HANDLE params() {
        HANDLE h = nullptr;
        EXPECT_EQ(open(nullptr, kParams, &h), STATUS_SUCCESS);
        return h;
    }
    NTSTATUS set(HANDLE h, std::u16string_view name, ULONG type, const void* data, ULONG size) {
        UNICODE_STRING n = us(name);
        return ZwSetValueKey(h, &n, 0, type, const_cast<void*>(data), size);
    }
    // A failing ASSERT returns from this helper only; the calling test continues.
    void set_dword(HANDLE h, std::u16string_view name, ULONG v) {
        ASSERT_EQ(set(h, name, REG_DWORD, &v, sizeof v), STATUS_SUCCESS);
    }

    // Being a member initialiser, this takes the count before SetUp runs, so a handle leaked by
    // SetUp is noticed too.
    size_t handles_before_ = kernel::open_handle_count();
};

TEST_F(ZwRegTest, CreateOpenDispositionAndRelativeNames) {
    HANDLE p = params(), a = nullptr, b = nullptr, c = nullptr;
    ULONG disp = 0;
    ASSERT_EQ(create(p, u"card0", REG_OPTION_NON_VOLATILE, &a, &disp), STATUS_SUCCESS);
    EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
    ASSERT_EQ(create(p, u"CARD0", REG_OPTION_VOLATILE, &b, &disp), STATUS_SUCCESS);
    EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
    ASSERT_EQ(open(nullptr, std::u16string(kParams) + u"\\Card0", &c), STATUS_SUCCESS);
    // Written through a and read back through c, with the value name in another case: the handles
    // share one key, and both key and value names ignore case.
    set_dword(a, u"x", 5);
    ULONG got = 0, len = 0;
    UCHAR buf[32];
    UNICODE_STRING x = us(u"X");
    ASSERT_EQ(ZwQueryValueKey(c, &x, KeyValuePartialInformation, buf, sizeof buf, &len), STATUS_SUCCESS);
    // The partial record starts with three ULONGs, so the data begins at byte 12. It is copied out
    // because buf has no alignment guarantee.
    std::memcpy(&got, buf + 12, 4);
    EXPECT_EQ(got, 5u);
    // The key existed: it stays non-volatile although the second create asked for volatile.
    HANDLE d = nullptr;
    EXPECT_EQ(create(b, u"nonvolatile child", 0, &d), STATUS_SUCCESS);
    for (HANDLE h : {d, c, b, a, p}) EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);

    struct Case {
        const char* what;
        bool relative;
        std::u16string name;
        NTSTATUS status;
    } cases[] = {
        {"intermediate missing", false, std::u16string(kParams) + u"\\no\\such", STATUS_OBJECT_NAME_NOT_FOUND},
        {"absolute without root", false, u"Registry\\Machine", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {"other directory", false, u"\\Device\\Foo", STATUS_OBJECT_PATH_NOT_FOUND},
        {"absolute under a root handle", true, u"\\x", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {"empty component", false, std::u16string(kParams) + u"\\\\x", STATUS_OBJECT_NAME_INVALID},
    };
    // The loop above closed p, so the case that needs a root handle gets a fresh one.
    p = params();
    for (const Case& cs : cases) {
        HANDLE h = nullptr;
        EXPECT_EQ(create(cs.relative ? p : nullptr, cs.name, 0, &h), cs.status) << cs.what;
        // A failed create must not hand out a handle, which is why this loop has nothing to close.
        EXPECT_EQ(h, nullptr) << cs.what;
    }
    ZwClose(p);
    HANDLE h;
    EXPECT_EQ(create(reinterpret_cast<HANDLE>(0x7777), u"x", 0, &h), STATUS_INVALID_HANDLE);
}

// A boot of the store drops volatile keys together with their subkeys, while the non-volatile
// parameters key keeps its values.
TEST_F(ZwRegTest, VolatileKeysAndBoot) {
    HANDLE p = params(), devices = nullptr, child = nullptr;
    ASSERT_EQ(create(p, u"Devices", REG_OPTION_VOLATILE, &devices), STATUS_SUCCESS);
    // A persistent child could not outlive its volatile parent, so the create is refused.
    EXPECT_EQ(create(devices, u"Persistent", REG_OPTION_NON_VOLATILE, &child), STATUS_CHILD_MUST_BE_VOLATILE);
    ASSERT_EQ(create(devices, u"Volatile", REG_OPTION_VOLATILE, &child), STATUS_SUCCESS);
    set_dword(devices, u"tavrinzx8Asio000", 0xC216);
    set_dword(p, u"IRQ_TIMERINTERVAL", 500);

    ASSERT_EQ(machine::registry::current()->boot(), STATUS_SUCCESS);
    ULONG len;
    UCHAR buf[64];
    // The handles survive the boot but their keys do not, so the status is STATUS_KEY_DELETED
    // rather than STATUS_INVALID_HANDLE. They still have to be closed, or the count in TearDown
    // would be off.
    EXPECT_EQ(ZwQueryKey(devices, KeyBasicInformation, buf, sizeof buf, &len), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwQueryKey(child, KeyBasicInformation, buf, sizeof buf, &len), STATUS_KEY_DELETED);
    UNICODE_STRING n = us(u"IRQ_TIMERINTERVAL");
    EXPECT_EQ(ZwQueryValueKey(p, &n, KeyValuePartialInformation, buf, sizeof buf, &len), STATUS_SUCCESS);
    HANDLE again;
    EXPECT_EQ(open(p, u"Devices", &again), STATUS_OBJECT_NAME_NOT_FOUND);
    for (HANDLE h : {child, devices, p}) ZwClose(h);
}

// Buffer protocol of the value records: every length from 0 to the full
// size gives the status Windows gives, and ResultLength is always the full size.
TEST_F(ZwRegTest, QueryValueBufferProtocol) {
    HANDLE p = params();
    const UCHAR data[] = {1, 2, 3, 4, 5};
    ASSERT_EQ(set(p, u"Blob", REG_BINARY, data, sizeof data), STATUS_SUCCESS);
    // fixed is the part of the record that must fit before anything is written; full adds the 8
    // bytes of the name, the 5 data bytes, or both. The full sizes come to 20, 37 and 17 bytes.
    struct Case {
        KEY_VALUE_INFORMATION_CLASS cls;
        ULONG fixed, full;
    } cases[] = {
        {KeyValueBasicInformation, 12, 12 + 8},
        {KeyValueFullInformation, 20, 32 + 5},  // name ends at 28, data 8-aligned at 32
        {KeyValuePartialInformation, 12, 12 + 5},
    };
    UNICODE_STRING n = us(u"blob");
    for (const Case& c : cases) {
        // Goes one byte beyond the full size so that a buffer with room to spare is tried as well;
        // for the partial record that means lengths 0 to 18.
        for (ULONG len = 0; len <= c.full + 1; ++len) {
            // The extra byte lies just past the length passed to the call and shows an overrun. It
            // also keeps buf[0] valid when len is 0.
            std::vector<UCHAR> buf(len + 1, 0xCC);
            ULONG result = 0;
            NTSTATUS s = ZwQueryValueKey(p, &n, c.cls, buf.data(), len, &result);
            NTSTATUS want = len < c.fixed ? STATUS_BUFFER_TOO_SMALL
                            : len < c.full ? STATUS_BUFFER_OVERFLOW
                                           : STATUS_SUCCESS;
            ASSERT_EQ(s, want) << "class " << c.cls << " length " << len;
            EXPECT_EQ(result, c.full);
            if (len < c.fixed) {
                EXPECT_EQ(buf[0], 0xCC) << "nothing written";
            }
            EXPECT_EQ(buf[len], 0xCC) << "wrote past the buffer";
        }
    }
    ULONG result;
    // Aligned because the record is read through a structure pointer below.
    alignas(8) UCHAR buf[64];
    ASSERT_EQ(ZwQueryValueKey(p, &n, KeyValueFullInformation, buf, sizeof buf, &result), STATUS_SUCCESS);
    auto* f = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buf);
    EXPECT_EQ(f->Type, REG_BINARY);
    EXPECT_EQ(f->DataOffset, 32u);
    EXPECT_EQ(f->DataLength, 5u);
    EXPECT_EQ(f->NameLength, 8u);
    EXPECT_EQ(std::u16string(f->Name, 4), u"Blob");  // stored case
    EXPECT_EQ(std::memcmp(buf + f->DataOffset, data, 5), 0);

    UNICODE_STRING missing = us(u"missing");
    EXPECT_EQ(ZwQueryValueKey(p, &missing, KeyValuePartialInformation, buf, sizeof buf, &result),
              STATUS_OBJECT_NAME_NOT_FOUND);
    ZwClose(p);
}

TEST_F(ZwRegTest, EnumerationOrderAndKeyRecords) {
    HANDLE p = params();
    for (auto name : {u"zeta", u"Alpha", u"mid"}) set_dword(p, name, 1);
    // Differs from Alpha only in case, so it overwrites that value. The enumeration therefore
    // still gives three names, in the order they were first set and with the first spelling.
    set_dword(p, u"ALPHA", 2);
    std::vector<std::u16string> names;
    ULONG len;
    alignas(8) UCHAR buf[512];
    ULONG i = 0;
    // The loop leaves i at the first index past the end, here 3, and the check after it uses that
    // index again.
    for (; ZwEnumerateValueKey(p, i, KeyValueBasicInformation, buf, sizeof buf, &len) == STATUS_SUCCESS; ++i) {
        auto* b = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buf);
        names.emplace_back(b->Name, b->NameLength / 2);
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"zeta", u"Alpha", u"mid"}));
    EXPECT_EQ(ZwEnumerateValueKey(p, i, KeyValueBasicInformation, buf, sizeof buf, &len), STATUS_NO_MORE_ENTRIES);

    HANDLE k1, k2;
    UNICODE_STRING cls = us(u"Class");
    UNICODE_STRING n = us(u"bKey");
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &n, OBJ_CASE_INSENSITIVE, p, nullptr);
    ASSERT_EQ(ZwCreateKey(&k1, KEY_ALL_ACCESS, &oa, 0, &cls, 0, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(create(p, u"aKey", 0, &k2), STATUS_SUCCESS);

    // bKey was created first, yet aKey is at index 0: subkeys are enumerated by name, unlike the
    // values above, which keep the order of creation.
    ASSERT_EQ(ZwEnumerateKey(p, 0, KeyBasicInformation, buf, sizeof buf, &len), STATUS_SUCCESS);
    auto* kb = reinterpret_cast<KEY_BASIC_INFORMATION*>(buf);
    EXPECT_EQ(std::u16string(kb->Name, kb->NameLength / 2), u"aKey");
    EXPECT_GT(kb->LastWriteTime.QuadPart, 0);
    ASSERT_EQ(ZwEnumerateKey(p, 1, KeyNodeInformation, buf, sizeof buf, &len), STATUS_SUCCESS);
    auto* kn = reinterpret_cast<KEY_NODE_INFORMATION*>(buf);
    EXPECT_EQ(std::u16string(kn->Name, kn->NameLength / 2), u"bKey");
    // The node record has a fixed part of 24 bytes, then the 8 bytes of the name, so the class
    // starts at 32. Its 10 bytes bring the whole record to 42.
    EXPECT_EQ(kn->ClassOffset, 24u + 8u);
    EXPECT_EQ(kn->ClassLength, 10u);
    EXPECT_EQ(std::u16string(reinterpret_cast<WCHAR*>(buf + kn->ClassOffset), 5), u"Class");
    EXPECT_EQ(len, 24u + 8u + 10u);
    EXPECT_EQ(ZwEnumerateKey(p, 2, KeyBasicInformation, buf, sizeof buf, &len), STATUS_NO_MORE_ENTRIES);

    ASSERT_EQ(ZwQueryKey(p, KeyFullInformation, buf, sizeof buf, &len), STATUS_SUCCESS);
    auto* kf = reinterpret_cast<KEY_FULL_INFORMATION*>(buf);
    EXPECT_EQ(kf->SubKeys, 2u);
    // The maxima are in bytes: 8 for the four characters of aKey or bKey, 10 for the class of
    // bKey, 10 for the value name Alpha and 4 for a DWORD.
    EXPECT_EQ(kf->MaxNameLen, 8u);
    EXPECT_EQ(kf->MaxClassLen, 10u);
    EXPECT_EQ(kf->Values, 3u);
    EXPECT_EQ(kf->MaxValueNameLen, 10u);
    EXPECT_EQ(kf->MaxValueDataLen, 4u);
    // The parameters key itself has no class, which the record shows by an offset with all bits
    // set. Its length is then just the fixed 44 bytes, and a buffer of 43 is too small.
    EXPECT_EQ(kf->ClassOffset, 0xFFFFFFFFu);
    EXPECT_EQ(len, 44u);
    EXPECT_EQ(ZwQueryKey(p, KeyFullInformation, buf, 43, &len), STATUS_BUFFER_TOO_SMALL);

    // The name comes back as a full path. Its upper levels are spelled REGISTRY, MACHINE and
    // SYSTEM, not as in the path used to create the key.
    ASSERT_EQ(ZwQueryKey(k2, KeyNameInformation, buf, sizeof buf, &len), STATUS_SUCCESS);
    auto* kname = reinterpret_cast<KEY_NAME_INFORMATION*>(buf);
    EXPECT_EQ(std::u16string(kname->Name, kname->NameLength / 2),
              u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\tavrinzx8\\Parameters\\aKey");
    for (HANDLE h : {k1, k2, p}) ZwClose(h);
}

TEST_F(ZwRegTest, DeleteKeysAndValues) {
    HANDLE p = params(), card, sub;
    ASSERT_EQ(create(p, u"card1", 0, &card), STATUS_SUCCESS);
    ASSERT_EQ(create(card, u"sub", 0, &sub), STATUS_SUCCESS);
    // A key that still has a subkey cannot be deleted, so sub has to go first.
    EXPECT_EQ(ZwDeleteKey(card), STATUS_CANNOT_DELETE);
    ASSERT_EQ(ZwDeleteKey(sub), STATUS_SUCCESS);
    ULONG len;
    UCHAR buf[64];
    UNICODE_STRING n = us(u"v");
    // Deleting the key leaves the handle open: these calls through it report the deletion, and
    // ZwClose still has to succeed on it.
    EXPECT_EQ(ZwQueryKey(sub, KeyBasicInformation, buf, sizeof buf, &len), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwSetValueKey(sub, &n, 0, REG_NONE, nullptr, 0), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwDeleteKey(sub), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwFlushKey(sub), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwClose(sub), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteKey(card), STATUS_SUCCESS);
    ZwClose(card);

    set_dword(p, u"v", 1);
    EXPECT_EQ(ZwDeleteValueKey(p, &n), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteValueKey(p, &n), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwFlushKey(p), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteKey(reinterpret_cast<HANDLE>(0x7777)), STATUS_INVALID_HANDLE);
    ZwClose(p);
}

// The kernel stores whatever it is given (type and size unchecked); the
// checks are the readers' (QueryDword-style REG_DWORD of 4 bytes, the
// direct query's TYPECHECK).
TEST_F(ZwRegTest, SetValueStoresAnyTypeAndSize) {
    HANDLE p = params();
    // The sizes disagree with the types on purpose: DWORDs of 2 and 8 bytes, a string of 3 bytes,
    // an empty multi-string, a QWORD of 1 byte and a type number outside the standard set.
    struct Case {
        ULONG type;
        std::vector<UCHAR> data;
    } cases[] = {
        {REG_DWORD, {1, 2}},
        {REG_DWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
        {REG_SZ, {'a', 0, 'b'}},
        {REG_MULTI_SZ, {}},
        {REG_QWORD, {1}},
        {0x4711, {9, 9}},
    };
    UNICODE_STRING n = us(u"v");
    for (const Case& c : cases) {
        // Each round overwrites the same value, so the type and length must be replaced along with
        // the data. The 3 bytes that follow the 8-byte DWORD would show up a leftover tail.
        ASSERT_EQ(ZwSetValueKey(p, &n, 0, c.type, const_cast<UCHAR*>(c.data.data()), static_cast<ULONG>(c.data.size())),
                  STATUS_SUCCESS);
        alignas(4) UCHAR buf[64];
        ULONG len;
        ASSERT_EQ(ZwQueryValueKey(p, &n, KeyValuePartialInformation, buf, sizeof buf, &len), STATUS_SUCCESS);
        auto* pi = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buf);
        EXPECT_EQ(pi->Type, c.type);
        ASSERT_EQ(pi->DataLength, c.data.size());
        EXPECT_EQ(std::vector<UCHAR>(pi->Data, pi->Data + pi->DataLength), c.data);
    }
    // A null pointer is an error only when the size says there is data to read; the empty
    // multi-string above passes with size 0, whatever its pointer.
    EXPECT_EQ(ZwSetValueKey(p, &n, 0, REG_BINARY, nullptr, 4), STATUS_ACCESS_VIOLATION);
    ZwClose(p);
}

TEST_F(ZwRegTest, CallsAbovePassiveLevelBugCheck) {
    KIRQL old;
    // Both calls below run at DISPATCH_LEVEL. The level has to be lowered again before the test
    // ends, or TearDown would run raised.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    HANDLE h = nullptr;
    EXPECT_EQ(bug_check_code_of([&] { open(nullptr, kParams, &h); }), IRQL_NOT_LESS_OR_EQUAL);
    EXPECT_EQ(bug_check_code_of([&] { RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(kParams)); }),
              IRQL_NOT_LESS_OR_EQUAL);
    KeLowerIrql(old);
    // The bug check must come before a handle is given out.
    EXPECT_EQ(h, nullptr);
}

// ---- Rtl helpers ----

NTSTATUS collect(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context, PVOID) {
    // The context is the vector that the test passes to RtlQueryRegistryValues. Each call adds the
    // value's name and text, with the length in bytes. That length includes the terminator, so the
    // collected text ends in a NUL and the expected strings must too.
    auto* out = static_cast<std::vector<std::pair<std::u16string, ULONG>>*>(context);
    std::u16string text;
    if (type == REG_SZ) text.assign(static_cast<WCHAR*>(data), length / 2);
    out->emplace_back(std::u16string(name ? name : u"(null)") + u"=" + text, length);
    // Success lets the query go on to the next value or table entry.
    return STATUS_SUCCESS;
}

// Adds the values that the query tests read: a DWORD, binaries on both sides of the 4-byte limit
// that changes how a direct query returns them, and a string.
class RtlRegTest : public ZwRegTest {
protected:
    void SetUp() override {
        ZwRegTest::SetUp();
        HANDLE p = params();
        set_dword(p, u"IRQ_TIMERINTERVAL", 250);
        const UCHAR info[20] = {'4', '9', '8', '0', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        ASSERT_EQ(set(p, u"ProductInfo", REG_BINARY, info, sizeof info), STATUS_SUCCESS);
        const UCHAR small[3] = {0xAA, 0xBB, 0xCC};
        ASSERT_EQ(set(p, u"Small", REG_BINARY, small, sizeof small), STATUS_SUCCESS);
        std::u16string name = u"Dravik Vantor I";
        // 15 characters and the terminator make 32 bytes, the length that the string tests rely
        // on.
        ASSERT_EQ(set(p, u"DisplayName", REG_SZ, name.c_str(), static_cast<ULONG>((name.size() + 1) * 2)),
                  STATUS_SUCCESS);
        ZwClose(p);
    }

    // One DIRECT entry against the parameters key.
    NTSTATUS query_one(const char16_t* name, ULONG flags, void* dest, ULONG default_type = REG_NONE,
                       const void* default_data = nullptr, ULONG default_length = 0) {
        // The second entry stays zeroed and ends the table.
        RTL_QUERY_REGISTRY_TABLE t[2] = {};
        t[0].Flags = RTL_QUERY_REGISTRY_DIRECT | flags;
        t[0].Name = const_cast<PWSTR>(name);
        // What dest must point to depends on the stored type: a UNICODE_STRING for strings, a
        // plain buffer for DWORDs and binaries.
        t[0].EntryContext = dest;
        t[0].DefaultType = default_type;
        t[0].DefaultData = const_cast<void*>(default_data);
        t[0].DefaultLength = default_length;
        return RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"tavrinzx8\\Parameters", t, nullptr, nullptr);
    }
};

TEST_F(RtlRegTest, DirectQueryWithDefaults) {
    const ULONG dword_default = 500;
    const UCHAR blob_default[6] = {6, 5, 4, 3, 2, 1};
    // With TYPECHECK, the top byte of DefaultType holds the type the value must have and the low
    // byte the type of the default. tc_dword is 0x04000004; tc_binary is 0x03000000, which expects
    // binary and has no default.
    const ULONG tc_dword = (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_DWORD;
    const ULONG tc_binary = (REG_BINARY << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_NONE;
    struct Case {
        const char* what;
        const char16_t* name;
        ULONG flags;
        ULONG default_type;
        const void* default_data;
        ULONG default_length;
        // For a binary value longer than 4 bytes this is an input, the size of the buffer.
        // Negative asks for the data alone, so 20 bytes need -20; positive asks for length, type
        // and data, so they need 8 + 20 = 28. The cases with -19 and 27 are one byte short.
        LONG first_word;  // the buffer's first LONG before the query
        NTSTATUS status;
        // Where the query fails, or finds neither value nor default, these are the bytes of
        // first_word in little-endian order, which shows that the buffer was left alone: -19 is ED
        // FF FF FF.
        std::vector<UCHAR> want;  // the buffer's first bytes after it
    } cases[] = {
        {"dword read", u"IRQ_TIMERINTERVAL", 0, REG_DWORD, &dword_default, 4, 0, STATUS_SUCCESS, {250, 0, 0, 0}},
        {"dword missing: default", u"WDMA_MINMAPPINGSIZE", 0, REG_DWORD, &dword_default, 4, 0, STATUS_SUCCESS,
         {0xF4, 1, 0, 0}},
        {"missing, no default: untouched", u"nothing", 0, REG_NONE, nullptr, 0, 0x11223344, STATUS_SUCCESS,
         {0x44, 0x33, 0x22, 0x11}},
        {"missing, required", u"nothing", RTL_QUERY_REGISTRY_REQUIRED, REG_DWORD, &dword_default, 4, 0x11223344,
         STATUS_OBJECT_NAME_NOT_FOUND, {0x44, 0x33, 0x22, 0x11}},
        {"binary, negative size", u"ProductInfo", 0, REG_NONE, nullptr, 0, -20, STATUS_SUCCESS,
         {'4', '9', '8', '0', 1, 2, 3, 4}},
        {"binary, negative size too small", u"ProductInfo", 0, REG_NONE, nullptr, 0, -19, STATUS_BUFFER_TOO_SMALL,
         {0xED, 0xFF, 0xFF, 0xFF}},
        {"binary, positive size: length, type, data", u"ProductInfo", 0, REG_NONE, nullptr, 0, 28, STATUS_SUCCESS,
         {20, 0, 0, 0, REG_BINARY, 0, 0, 0, '4', '9'}},
        {"binary, positive size too small", u"ProductInfo", 0, REG_NONE, nullptr, 0, 27, STATUS_BUFFER_TOO_SMALL,
         {27, 0, 0, 0}},
        {"binary of 3 bytes goes straight in", u"Small", 0, REG_NONE, nullptr, 0, -64, STATUS_SUCCESS,
         {0xAA, 0xBB, 0xCC, 0xFF}},
        {"binary missing: default", u"DspRegs", 0, REG_BINARY, blob_default, 6, -6, STATUS_SUCCESS,
         {6, 5, 4, 3, 2, 1}},
        {"typecheck ok", u"IRQ_TIMERINTERVAL", RTL_QUERY_REGISTRY_TYPECHECK, tc_dword, &dword_default, 4, 0,
         STATUS_SUCCESS, {250, 0, 0, 0}},
        {"typecheck mismatch", u"ProductInfo", RTL_QUERY_REGISTRY_TYPECHECK, tc_dword, &dword_default, 4, -20,
         STATUS_OBJECT_TYPE_MISMATCH, {0xEC, 0xFF, 0xFF, 0xFF}},
        {"typecheck binary", u"ProductInfo", RTL_QUERY_REGISTRY_TYPECHECK, tc_binary, nullptr, 0, -20,
         STATUS_SUCCESS, {'4', '9', '8', '0'}},
    };
    for (const Case& c : cases) {
        alignas(8) UCHAR buf[64];
        // The fill has to come before first_word is copied in, as it covers the whole buffer.
        std::memset(buf, 0xFF, sizeof buf);
        std::memcpy(buf, &c.first_word, 4);
        EXPECT_EQ(query_one(c.name, c.flags, buf, c.default_type, c.default_data, c.default_length), c.status)
            << c.what;
        EXPECT_EQ(std::vector<UCHAR>(buf, buf + c.want.size()), c.want) << c.what;
    }
}

TEST_F(RtlRegTest, DirectQueryOfStrings) {
    WCHAR room[32];
    // Length 0 with a buffer and its size in bytes offers the query 64 bytes of room; it sets
    // Length itself.
    UNICODE_STRING s{0, sizeof room, room};
    ASSERT_EQ(query_one(u"DisplayName", 0, &s), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(s.Buffer, s.Length / 2), u"Dravik Vantor I");
    EXPECT_EQ(s.Buffer[s.Length / 2], 0);

    // 15 units are 30 bytes, against the 32 that the stored string takes.
    WCHAR tiny[15];  // the text fits, its terminator does not
    UNICODE_STRING t{0, sizeof tiny, tiny};
    EXPECT_EQ(query_one(u"DisplayName", 0, &t), STATUS_BUFFER_TOO_SMALL);

    UNICODE_STRING a{0, 0, nullptr};  // no buffer: one is allocated
    const char16_t* def = u"fallback";
    // With a default length of 0 the size comes from the string's own terminator: 8 characters and
    // a NUL give the 18 bytes checked in MaximumLength.
    ASSERT_EQ(query_one(u"NoName", 0, &a, REG_SZ, def, 0), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(a.Buffer, a.Length / 2), u"fallback");
    EXPECT_EQ(a.MaximumLength, 18u);
    // The query allocated this buffer for the caller, who has to free it.
    RtlFreeUnicodeString(&a);

    // Without the check, the 4-byte value would be copied straight over the UNICODE_STRING that
    // dest points to.
    const ULONG tc_sz = (REG_SZ << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_NONE;
    UNICODE_STRING u{0, sizeof room, room};
    EXPECT_EQ(query_one(u"IRQ_TIMERINTERVAL", RTL_QUERY_REGISTRY_TYPECHECK, &u, tc_sz), STATUS_OBJECT_TYPE_MISMATCH);
}

TEST_F(RtlRegTest, QueryRoutinesSubkeysAndMultiStrings) {
    HANDLE p = params(), card;
    ASSERT_EQ(create(p, u"card0", 0, &card), STATUS_SUCCESS);
    // The literal's own terminator follows the written one, so the data ends in the double NUL of
    // a multi-string: 9 units, 18 bytes.
    const char16_t multi[] = u"one\0two\0";
    ASSERT_EQ(set(card, u"List", REG_MULTI_SZ, multi, sizeof multi), STATUS_SUCCESS);
    ZwClose(card);
    ZwClose(p);

    std::vector<std::pair<std::u16string, ULONG>> seen;
    // The entries run in order and share a current key. The SUBKEY entry moves it to card0 for the
    // entries after it, TOPKEY moves it back, and the fifth entry stays zeroed to end the table.
    RTL_QUERY_REGISTRY_TABLE t[5] = {};
    t[0].QueryRoutine = collect;
    t[0].Name = const_cast<PWSTR>(u"DisplayName");
    t[1].Flags = RTL_QUERY_REGISTRY_SUBKEY;
    t[1].Name = const_cast<PWSTR>(u"card0");
    t[2].QueryRoutine = collect;  // every value of card0, the multi-string split
    t[3].QueryRoutine = collect;
    t[3].Flags = RTL_QUERY_REGISTRY_TOPKEY | RTL_QUERY_REGISTRY_NOVALUE;
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kParams, t, &seen, nullptr), STATUS_SUCCESS);
    // The routine sees each part of the multi-string as a separate REG_SZ of 4 units, 8 bytes. The
    // NOVALUE entry calls it once with no name and no data.
    std::vector<std::pair<std::u16string, ULONG>> want = {
        {u"DisplayName=Dravik Vantor I" + std::u16string(1, u'\0'), 32},
        {u"List=one" + std::u16string(1, u'\0'), 8},
        {u"List=two" + std::u16string(1, u'\0'), 8},
        {u"(null)=", 0},
    };
    EXPECT_EQ(seen, want);

    // A missing sub-key skips its entries unless required.
    t[1].Name = const_cast<PWSTR>(u"card9");
    seen.clear();
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kParams, t, &seen, nullptr), STATUS_SUCCESS);
    // What remains is the string value and the TOPKEY entry; t[2] belonged to the missing key.
    EXPECT_EQ(seen.size(), 2u);
    t[1].Flags |= RTL_QUERY_REGISTRY_REQUIRED;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, kParams, t, &seen, nullptr), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"nosuch", t, &seen, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(RtlRegTest, WriteCheckCreateDelete) {
    PWSTR path = const_cast<PWSTR>(u"tavrinzx8\\Parameters\\card3\\deep");
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, path), STATUS_OBJECT_NAME_NOT_FOUND);
    ULONG v = 42;
    // Writing a value does not create the key it goes into.
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, path, u"x", REG_DWORD, &v, 4), STATUS_OBJECT_NAME_NOT_FOUND);
    // Creates both missing levels, card3 and deep, in one call, whereas ZwCreateKey fails when an
    // intermediate key is missing.
    ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, path), STATUS_SUCCESS);
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, path), STATUS_SUCCESS);
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, path, u"x", REG_DWORD, &v, 4), STATUS_SUCCESS);
    ULONG got = 0;
    RTL_QUERY_REGISTRY_TABLE t[2] = {};
    t[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED;
    t[0].Name = const_cast<PWSTR>(u"X");
    t[0].EntryContext = &got;
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, path, t, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(got, 42u);
    ASSERT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_SERVICES, path, u"x"), STATUS_SUCCESS);
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_SERVICES, path, u"x"), STATUS_OBJECT_NAME_NOT_FOUND);
    // The user's key and a handle as the base.
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_USER, nullptr), STATUS_SUCCESS);
    HANDLE p = params();
    // For this base the path argument carries the handle itself, hence the cast; no string is read
    // from it.
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_HANDLE, reinterpret_cast<PWSTR>(p)), STATUS_SUCCESS);
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_HANDLE, reinterpret_cast<PWSTR>(p), u"h", REG_DWORD, &v, 4),
              STATUS_SUCCESS);
    ZwClose(p);
    // The first number past the valid bases, so the call fails whatever the path.
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_MAXIMUM, path), STATUS_INVALID_PARAMETER);
}

}  // namespace
