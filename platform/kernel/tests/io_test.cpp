// The I/O manager seen from drivers: names, device and driver lifetimes,
// IRP stacks with completion routines, cancellation and the cancel-safe
// queue, requests from user mode, device interfaces and notifications.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "kernel/io.h"
#include "kernel/io_interface.h"
#include "kernel/io_user.h"
#include "kernel/mm.h"
#include "kernel/ps.h"
#include "kernel/rtl.h"
#include "kernel/thread.h"
#include "kernel/zwreg.h"
#include "kernel_fixture.h"
#include "machine/registry.h"

using namespace kernel::io;

namespace {

// One test driver whose behaviour each test sets; records what it saw.
struct Seen {
    std::vector<std::string> log;  // "CREATE \ref", "CLEANUP", "CLOSE", "IOCTL 0x..."
    std::vector<PIRP> held;        // IRPs the driver pended
    NTSTATUS (*ioctl)(PDEVICE_OBJECT, PIRP) = nullptr;
    bool unloaded = false;
};
Seen* g_seen = nullptr;

std::string narrow(PCUNICODE_STRING s) { return base::to_utf8(std::u16string(s->Buffer ? s->Buffer : u"", s->Length / 2)); }

NTSTATUS complete(PIRP irp, NTSTATUS st, ULONG_PTR info = 0) {
    irp->IoStatus.Status = st;
    irp->IoStatus.Information = info;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return st;
}

NTSTATUS test_dispatch(PDEVICE_OBJECT dev, PIRP irp) {
    auto* sl = IoGetCurrentIrpStackLocation(irp);
    switch (sl->MajorFunction) {
    case IRP_MJ_CREATE:
        g_seen->log.push_back("CREATE " + narrow(&sl->FileObject->FileName));
        sl->FileObject->FsContext = sl->FileObject;  // the driver's per-open state
        sl->FileObject->FsContext2 = &g_seen;
        return complete(irp, STATUS_SUCCESS);
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE: {
        // The same file object comes back with the driver's context.
        const bool same = sl->FileObject->FsContext == sl->FileObject && sl->FileObject->FsContext2 == &g_seen;
        g_seen->log.push_back(std::string(sl->MajorFunction == IRP_MJ_CLEANUP ? "CLEANUP" : "CLOSE") +
                              (same ? "" : " foreign"));
        return complete(irp, STATUS_SUCCESS);
    }
    case IRP_MJ_DEVICE_CONTROL:
        if (g_seen->ioctl) return g_seen->ioctl(dev, irp);
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    default:
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

void test_unload(PDRIVER_OBJECT d) {
    g_seen->unloaded = true;
    while (d->DeviceObject) IoDeleteDevice(d->DeviceObject);
}

NTSTATUS test_entry(PDRIVER_OBJECT d, PUNICODE_STRING) {
    for (UCHAR m : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL}) d->MajorFunction[m] = test_dispatch;
    d->DriverUnload = test_unload;
    return STATUS_SUCCESS;
}

UNICODE_STRING us(const char16_t* s) {
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, s);
    return u;
}

class IoTest : public KernelTest {
protected:
    void SetUp() override {
        KernelTest::SetUp();
        machine::registry::set_current(machine::registry::Store::open_memory());
        g_seen = &seen;
        ASSERT_EQ(load_driver(u"iotest", test_entry), STATUS_SUCCESS);
        driver = find_driver(u"iotest");
    }
    void TearDown() override {
        kernel::io::shutdown();
        Counts c = counts();
        EXPECT_EQ(c.devices, 0u);
        EXPECT_EQ(c.files, 0u);
        EXPECT_EQ(c.irps, 0u);
        g_seen = nullptr;
        machine::registry::set_current(nullptr);
        KernelTest::TearDown();
    }
    PDEVICE_OBJECT make_device(const char16_t* name, const char16_t* link = nullptr, BOOLEAN exclusive = FALSE) {
        UNICODE_STRING n = us(name);
        PDEVICE_OBJECT dev = nullptr;
        EXPECT_EQ(IoCreateDevice(driver, 16, &n, FILE_DEVICE_UNKNOWN, 0, exclusive, &dev), STATUS_SUCCESS);
        if (dev) dev->Flags &= ~DO_DEVICE_INITIALIZING;
        if (link) {
            UNICODE_STRING l = us(link);
            EXPECT_EQ(IoCreateSymbolicLink(&l, &n), STATUS_SUCCESS);
        }
        return dev;
    }
    NTSTATUS open(const char16_t* path, std::unique_ptr<UserFile>* f, ULONG options = FILE_SYNCHRONOUS_IO_NONALERT) {
        return user_create_file(path, GENERIC_READ | GENERIC_WRITE, 0, options, f);
    }
    Seen seen;
    PDRIVER_OBJECT driver = nullptr;
};

TEST_F(IoTest, PathsResolveThroughLinksToTheDeviceAndTheRestBecomesTheFileName) {
    make_device(u"\\Device\\Box0", u"\\DosDevices\\box");
    UNICODE_STRING chain = us(u"\\??\\alias"), target = us(u"\\DosDevices\\box");
    ASSERT_EQ(IoCreateSymbolicLink(&chain, &target), STATUS_SUCCESS);
    struct Case {
        const char16_t* path;
        NTSTATUS status;
        const char* create;
    };
    const Case cases[] = {
        {u"\\??\\box", STATUS_SUCCESS, "CREATE "},
        {u"\\GLOBAL??\\BOX\\{Ref}", STATUS_SUCCESS, "CREATE \\{Ref}"},
        {u"\\??\\alias\\x\\y", STATUS_SUCCESS, "CREATE \\x\\y"},
        {u"\\Device\\box0", STATUS_SUCCESS, "CREATE "},
        {u"\\??\\nobox", STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
        {u"\\Nowhere\\box", STATUS_OBJECT_PATH_NOT_FOUND, nullptr},
        {u"box", STATUS_OBJECT_PATH_SYNTAX_BAD, nullptr},
    };
    for (const auto& c : cases) {
        seen.log.clear();
        std::unique_ptr<UserFile> f;
        EXPECT_EQ(open(c.path, &f), c.status) << base::to_utf8(c.path);
        if (c.create) {
            ASSERT_FALSE(seen.log.empty());
            EXPECT_EQ(seen.log[0], c.create);
        }
    }
    UNICODE_STRING again = us(u"\\Device\\BOX0");
    PDEVICE_OBJECT dup;
    EXPECT_EQ(IoCreateDevice(driver, 0, &again, FILE_DEVICE_UNKNOWN, 0, FALSE, &dup), STATUS_OBJECT_NAME_COLLISION);
    ASSERT_EQ(IoDeleteSymbolicLink(&chain), STATUS_SUCCESS);
    std::unique_ptr<UserFile> f;
    EXPECT_EQ(open(u"\\??\\alias", &f), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(IoTest, DeletionWaitsForOpenFilesAndCleanupPrecedesClose) {
    PDEVICE_OBJECT dev = make_device(u"\\Device\\Box1", u"\\??\\box1", TRUE);
    std::unique_ptr<UserFile> a, b;
    ASSERT_EQ(open(u"\\??\\box1", &a), STATUS_SUCCESS);
    EXPECT_EQ(open(u"\\??\\box1", &b), STATUS_ACCESS_DENIED);  // exclusive
    EXPECT_EQ(dev->ReferenceCount, 1);
    UNICODE_STRING l = us(u"\\??\\box1");
    IoDeleteSymbolicLink(&l);
    IoDeleteDevice(dev);
    EXPECT_EQ(counts().devices, 1u);  // held by the open file
    EXPECT_EQ(open(u"\\Device\\Box1", &b), STATUS_OBJECT_NAME_NOT_FOUND);
    // The open file still reaches the driver.
    seen.ioctl = [](PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS, 0); };
    UserIo io;
    io.code = CTL_CODE(0x8000, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
    EXPECT_EQ(user_io(*a, io, nullptr), STATUS_SUCCESS);
    seen.log.clear();
    a.reset();
    EXPECT_EQ(seen.log, (std::vector<std::string>{"CLEANUP", "CLOSE"}));
    EXPECT_EQ(counts().devices, 0u);
}

TEST_F(IoTest, UnloadWaitsUntilTheLastFileOfTheDriverIsClosed) {
    make_device(u"\\Device\\Box2", u"\\??\\box2");
    std::unique_ptr<UserFile> f;
    ASSERT_EQ(open(u"\\??\\box2", &f), STATUS_SUCCESS);
    EXPECT_EQ(unload_driver(u"iotest"), STATUS_PENDING);
    EXPECT_FALSE(seen.unloaded);
    std::unique_ptr<UserFile> g;
    EXPECT_EQ(open(u"\\??\\box2", &g), STATUS_NO_SUCH_DEVICE);  // no new opens while it is pending
    f.reset();
    wait_idle();
    EXPECT_TRUE(seen.unloaded);
    EXPECT_EQ(find_driver(u"iotest"), nullptr);
    EXPECT_EQ(unload_driver(u"iotest"), STATUS_OBJECT_NAME_NOT_FOUND);
}

struct Requestor {
    PEPROCESS process = nullptr, requestor = nullptr;
    PETHREAD thread = nullptr;
    PVOID type3 = nullptr, user_buffer = nullptr;
    int calls = 0;
};
Requestor g_req;

// Function 0x800 echoes (buffered: a short output is a warning); 0x801
// fails after writing its output; METHOD_NEITHER passes the pointers on.
NTSTATUS echo_ioctl(PDEVICE_OBJECT, PIRP irp) {
    auto* sl = IoGetCurrentIrpStackLocation(irp);
    g_req.process = PsGetCurrentProcess();
    g_req.requestor = IoGetRequestorProcess(irp);
    g_req.thread = irp->Tail.Overlay.Thread;
    g_req.type3 = sl->Parameters.DeviceIoControl.Type3InputBuffer;
    g_req.user_buffer = irp->UserBuffer;
    ++g_req.calls;
    const ULONG in = sl->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = sl->Parameters.DeviceIoControl.OutputBufferLength;
    const ULONG code = sl->Parameters.DeviceIoControl.IoControlCode;
    if (((code >> 2) & 0xFFF) == 0x801) {
        if (irp->AssociatedIrp.SystemBuffer && out) std::memset(irp->AssociatedIrp.SystemBuffer, 'X', out);
        return complete(irp, STATUS_INVALID_PARAMETER, out);
    }
    return complete(irp, out < in ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS, std::min(in, out));
}

TEST_F(IoTest, RequestsRunInTheRequestorsContextAndBufferedOutputFollowsTheStatus) {
    make_device(u"\\Device\\Box4", u"\\??\\box4");
    seen.ioctl = echo_ioctl;
    g_req = Requestor{};
    auto app = kernel::create_process(u"app.exe");
    auto* mem = static_cast<char*>(app->allocate_user(4096));
    char outside[8] = {};  // not the process's memory
    kernel::run_in_process(*app, [&] {
        std::unique_ptr<UserFile> f;
        ASSERT_EQ(open(u"\\??\\box4", &f), STATUS_SUCCESS);
        const ULONG echo = CTL_CODE(0x8000, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
        const ULONG fails = CTL_CODE(0x8000, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
        struct Case {
            const char* name;
            ULONG code;
            char* in;
            ULONG in_len;
            ULONG out_len;
            NTSTATUS status;
            ULONG_PTR information;
            const char* out;  // the 8 output bytes afterwards
            int calls;        // driver calls
            ULONG returned;   // output bytes the I/O manager reports handed back
        };
        const Case cases[] = {
            {"fits", echo, mem, 6, 8, STATUS_SUCCESS, 6, "abcdef..", 1, 6},
            {"short output: a warning, what fits copied", echo, mem, 6, 3, STATUS_BUFFER_OVERFLOW, 3, "abc.....", 1, 3},
            {"an error copies nothing", fails, mem, 6, 8, STATUS_INVALID_PARAMETER, 0, "........", 1, 0},
            {"input outside the process: refused before the driver", echo, outside, 6, 8, STATUS_ACCESS_VIOLATION, 0,
             "........", 0, 0},
        };
        for (const auto& c : cases) {
            std::memcpy(mem, "abcdef", 6);
            std::memset(mem + 100, '.', 8);
            g_req.calls = 0;
            UserIo io;
            io.code = c.code;
            io.in = c.in;
            io.in_length = c.in_len;
            io.out = mem + 100;
            io.out_length = c.out_len;
            ULONG_PTR info = 99;
            ULONG returned = 99;
            EXPECT_EQ(user_io(*f, io, &info, &returned), c.status) << c.name;
            EXPECT_EQ(info, c.information) << c.name;
            EXPECT_EQ(returned, c.returned) << c.name;
            EXPECT_EQ(std::string(mem + 100, 8), c.out) << c.name;
            EXPECT_EQ(g_req.calls, c.calls) << c.name;
        }
        EXPECT_EQ(g_req.process, app->eprocess());
        EXPECT_EQ(g_req.requestor, app->eprocess());
        EXPECT_EQ(g_req.thread, PsGetCurrentThread());
        // METHOD_NEITHER: the driver gets the requestor's own addresses.
        UserIo io;
        io.code = CTL_CODE(0x8000, 0x800, METHOD_NEITHER, FILE_ANY_ACCESS);
        io.in = mem;
        io.in_length = 6;
        io.out = mem + 200;
        io.out_length = 6;
        EXPECT_EQ(user_io(*f, io, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(g_req.type3, mem);
        EXPECT_EQ(g_req.user_buffer, mem + 200);
    });
    app->terminate();
}

// A kernel-mode caller's request: buffered output copied back, direct output
// written through the MDL into the caller's own memory.
TEST_F(IoTest, KernelBuiltRequestsCarryTheirBuffersByMethod) {
    PDEVICE_OBJECT dev = make_device(u"\\Device\\Box5");
    seen.ioctl = [](PDEVICE_OBJECT, PIRP irp) {
        auto* sl = IoGetCurrentIrpStackLocation(irp);
        const ULONG out = sl->Parameters.DeviceIoControl.OutputBufferLength;
        void* p = irp->MdlAddress ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority)
                                  : irp->AssociatedIrp.SystemBuffer;
        const char first = static_cast<char*>(irp->AssociatedIrp.SystemBuffer)[0];  // the input
        std::memset(p, first, out);
        return complete(irp, STATUS_SUCCESS, out - 1);
    };
    for (ULONG method : {METHOD_BUFFERED, METHOD_OUT_DIRECT}) {
        char in = 'k', out[4] = {'.', '.', '.', '.'};
        KEVENT e;
        KeInitializeEvent(&e, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(CTL_CODE(0x8000, 0x810, method, FILE_ANY_ACCESS), dev, &in, 1, out,
                                                 sizeof out, FALSE, &e, &iosb);
        ASSERT_NE(irp, nullptr);
        EXPECT_EQ(IoCallDriver(dev, irp), STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, 3u);
        // Buffered: Information bytes come back; direct: the driver wrote the caller's memory.
        EXPECT_EQ(std::string(out, 4), method == METHOD_BUFFERED ? "kkk." : "kkkk") << method;
    }
}

// ---- IRP stacks

struct Trace {
    std::vector<std::string> calls;
    NTSTATUS lower_result = STATUS_SUCCESS;
    bool lower_pends = false;
    PIRP pended = nullptr;
    bool upper_reclaims = false;  // the upper routine returns MORE_PROCESSING_REQUIRED
    BOOLEAN pending_seen = FALSE;
};
Trace* g_trace = nullptr;

NTSTATUS lower_dispatch(PDEVICE_OBJECT, PIRP irp) {
    g_trace->calls.push_back("lower");
    if (g_trace->lower_pends) {
        IoMarkIrpPending(irp);
        g_trace->pended = irp;
        return STATUS_PENDING;
    }
    return complete(irp, g_trace->lower_result);
}

NTSTATUS upper_completion(PDEVICE_OBJECT dev, PIRP irp, PVOID ctx) {
    g_trace->calls.push_back(std::string("upper-completion ") + (dev == ctx ? "own-device" : "other-device"));
    g_trace->pending_seen = irp->PendingReturned;
    if (g_trace->upper_reclaims) return STATUS_MORE_PROCESSING_REQUIRED;
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
}

NTSTATUS upper_dispatch(PDEVICE_OBJECT dev, PIRP irp) {
    g_trace->calls.push_back("upper");
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, upper_completion, dev, TRUE, TRUE, TRUE);
    auto* lower = static_cast<PDEVICE_OBJECT*>(dev->DeviceExtension);
    return IoCallDriver(*lower, irp);
}

NTSTATUS stack_entry(PDRIVER_OBJECT d, PUNICODE_STRING) {
    for (UCHAR m : {IRP_MJ_DEVICE_CONTROL, IRP_MJ_PNP, IRP_MJ_POWER, IRP_MJ_SYSTEM_CONTROL})
        d->MajorFunction[m] = lower_dispatch;
    return STATUS_SUCCESS;
}
NTSTATUS filter_entry(PDRIVER_OBJECT d, PUNICODE_STRING) {
    for (UCHAR m : {IRP_MJ_DEVICE_CONTROL, IRP_MJ_PNP, IRP_MJ_POWER, IRP_MJ_SYSTEM_CONTROL})
        d->MajorFunction[m] = upper_dispatch;
    return STATUS_SUCCESS;
}

class IrpStackTest : public IoTest {
protected:
    void SetUp() override {
        IoTest::SetUp();
        g_trace = &trace;
        ASSERT_EQ(load_driver(u"lower", stack_entry), STATUS_SUCCESS);
        ASSERT_EQ(load_driver(u"upper", filter_entry), STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(find_driver(u"lower"), 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower),
                  STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(find_driver(u"upper"), sizeof(PDEVICE_OBJECT), nullptr, FILE_DEVICE_UNKNOWN, 0,
                                 FALSE, &upper),
                  STATUS_SUCCESS);
        *static_cast<PDEVICE_OBJECT*>(upper->DeviceExtension) = IoAttachDeviceToDeviceStack(upper, lower);
    }
    void TearDown() override {
        g_trace = nullptr;
        IoTest::TearDown();
    }
    // A kernel-built request through the two-device stack.
    PIRP build(KEVENT* e, IO_STATUS_BLOCK* iosb) {
        KeInitializeEvent(e, NotificationEvent, FALSE);
        return IoBuildDeviceIoControlRequest(0x222003, IoGetAttachedDevice(lower), nullptr, 0, nullptr, 0, FALSE, e,
                                             iosb);
    }
    Trace trace;
    PDEVICE_OBJECT lower = nullptr, upper = nullptr;
};

TEST_F(IrpStackTest, CompletionRoutinesRunBottomUpWithTheirOwnDeviceAndSeePending) {
    EXPECT_EQ(upper->StackSize, 2);
    EXPECT_EQ(IoGetAttachedDevice(lower), upper);
    struct Case {
        bool pends;
        NTSTATUS result;
    };
    for (Case c : {Case{false, STATUS_SUCCESS}, Case{false, STATUS_INVALID_PARAMETER}, Case{true, STATUS_SUCCESS}}) {
        trace = Trace{};
        trace.lower_pends = c.pends;
        trace.lower_result = c.result;
        KEVENT e;
        IO_STATUS_BLOCK iosb{};
        PIRP irp = build(&e, &iosb);
        NTSTATUS st = IoCallDriver(upper, irp);
        if (c.pends) {
            EXPECT_EQ(st, STATUS_PENDING);
            EXPECT_EQ(KeReadStateEvent(&e), 0);
            complete(trace.pended, c.result);
        }
        EXPECT_EQ(KeReadStateEvent(&e), 1);
        EXPECT_EQ(iosb.Status, c.result);
        EXPECT_EQ(trace.calls, (std::vector<std::string>{"upper", "lower", "upper-completion own-device"}));
        EXPECT_EQ(trace.pending_seen, c.pends ? TRUE : FALSE);
    }
}

TEST_F(IrpStackTest, MoreProcessingRequiredHandsTheIrpBackAndBrokenRulesBugCheck) {
    // The forward-and-wait of PnP, power and WMI requests: the upper
    // driver's routine takes the IRP back at every major function.
    for (UCHAR major : {IRP_MJ_PNP, IRP_MJ_POWER, IRP_MJ_SYSTEM_CONTROL}) {
        trace = Trace{};
        trace.upper_reclaims = true;
        PIRP p = IoAllocateIrp(upper->StackSize, FALSE);
        IoGetNextIrpStackLocation(p)->MajorFunction = major;
        IoGetNextIrpStackLocation(p)->MinorFunction = IRP_MN_START_DEVICE;
        EXPECT_EQ(IoCallDriver(upper, p), STATUS_SUCCESS);
        EXPECT_EQ(trace.calls, (std::vector<std::string>{"upper", "lower", "upper-completion own-device"}));
        IoFreeIrp(p);
    }
    trace = Trace{};
    trace.upper_reclaims = true;
    PIRP irp = IoAllocateIrp(upper->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    EXPECT_EQ(IoCallDriver(upper, irp), STATUS_SUCCESS);
    EXPECT_EQ(trace.calls.back(), "upper-completion own-device");
    EXPECT_EQ(completion_boost(irp), IO_NO_INCREMENT);
    // The IRP is the upper driver's again: it may complete it onwards,
    // once; a second time is a bug check, and so is completing with a
    // cancel routine still set.
    EXPECT_EQ(bug_check_code_of([&] { IoCompleteRequest(irp, IO_SOUND_INCREMENT); }), 0u);
    EXPECT_EQ(completion_boost(irp), IO_SOUND_INCREMENT);
    EXPECT_EQ(bug_check_code_of([&] { IoCompleteRequest(irp, IO_NO_INCREMENT); }), 0x44u);
    IoReuseIrp(irp, STATUS_SUCCESS);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    IoSetNextIrpStackLocation(irp);
    IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP) {});
    EXPECT_EQ(bug_check_code_of([&] { IoCompleteRequest(irp, IO_NO_INCREMENT); }), 0x48u);
    IoSetCancelRoutine(irp, nullptr);
    IoFreeIrp(irp);
    // A request whose last location is in use has none left for the call.
    PIRP shallow = IoAllocateIrp(1, FALSE);
    IoSetNextIrpStackLocation(shallow);
    EXPECT_EQ(bug_check_code_of([&] { IoCallDriver(lower, shallow); }), 0x35u);
    IoFreeIrp(shallow);
}

// ---- cancellation

struct Queue {
    IO_CSQ csq;
    KSPIN_LOCK lock;
    LIST_ENTRY head;
};

Queue* queue_of(PIO_CSQ c) { return CONTAINING_RECORD(c, Queue, csq); }

void make_queue(Queue& q) {
    KeInitializeSpinLock(&q.lock);
    InitializeListHead(&q.head);
    IoCsqInitialize(
        &q.csq, [](PIO_CSQ c, PIRP irp) { InsertTailList(&queue_of(c)->head, &irp->Tail.Overlay.ListEntry); },
        [](PIO_CSQ, PIRP irp) { RemoveEntryList(&irp->Tail.Overlay.ListEntry); },
        [](PIO_CSQ c, PIRP irp, PVOID peek) -> PIRP {
            LIST_ENTRY* head = &queue_of(c)->head;
            for (LIST_ENTRY* e = irp ? irp->Tail.Overlay.ListEntry.Flink : head->Flink; e != head; e = e->Flink) {
                PIRP p = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
                if (!peek || IoGetCurrentIrpStackLocation(p)->FileObject == peek) return p;
            }
            return nullptr;
        },
        [](PIO_CSQ c, PKIRQL irql) { KeAcquireSpinLock(&queue_of(c)->lock, irql); },
        [](PIO_CSQ c, KIRQL irql) { KeReleaseSpinLock(&queue_of(c)->lock, irql); },
        [](PIO_CSQ, PIRP irp) { complete(irp, STATUS_CANCELLED); });
}

Queue* g_queue = nullptr;

class CancelTest : public IoTest {
protected:
    void SetUp() override {
        IoTest::SetUp();
        make_queue(q);
        g_queue = &q;
        seen.ioctl = [](PDEVICE_OBJECT, PIRP irp) {
            IoCsqInsertIrp(&g_queue->csq, irp, nullptr);
            return STATUS_PENDING;
        };
        make_device(u"\\Device\\Box3", u"\\??\\box3");
    }
    void TearDown() override {
        g_queue = nullptr;
        IoTest::TearDown();
    }
    struct Done : UserCompletion {
        std::atomic<int> calls{0};
        NTSTATUS status = STATUS_PENDING;
        bool pending = false;
        void completed(NTSTATUS st, ULONG_PTR, bool p, ULONG) override {
            status = st;
            pending = p;
            ++calls;
        }
    };
    // Starts an overlapped request; the driver queues it.
    std::shared_ptr<Done> start(UserFile& f, ULONG_PTR tag = 0) {
        auto d = std::make_shared<Done>();
        UserIo io;
        io.code = CTL_CODE(0x8000, 0x801, METHOD_NEITHER, FILE_ANY_ACCESS);
        io.tag = tag;
        io.completion = d;
        EXPECT_EQ(user_io(f, io, nullptr), STATUS_PENDING);
        return d;
    }
    Queue q;
};

TEST_F(CancelTest, CancelIoTakesOnlyTheCallersRequestsAndCancelIoExByTag) {
    std::unique_ptr<UserFile> f;
    ASSERT_EQ(open(u"\\??\\box3", &f, 0), STATUS_SUCCESS);
    auto mine = start(*f, 1);
    std::shared_ptr<Done> other, tagged;
    std::thread([&] {
        other = start(*f, 2);
        tagged = start(*f, 3);
    }).join();
    EXPECT_EQ(user_cancel(*f, false, 0), STATUS_SUCCESS);
    EXPECT_EQ(mine->calls, 1);
    EXPECT_EQ(mine->status, STATUS_CANCELLED);
    EXPECT_TRUE(mine->pending);
    EXPECT_EQ(other->calls, 0);
    EXPECT_EQ(user_cancel(*f, true, 3), STATUS_SUCCESS);
    EXPECT_EQ(tagged->status, STATUS_CANCELLED);
    EXPECT_EQ(other->calls, 0);
    EXPECT_EQ(user_cancel(*f, true, 7), STATUS_NOT_FOUND);
    // The queue hands out what is left; a removed request is the driver's.
    PIRP left = IoCsqRemoveNextIrp(&q.csq, nullptr);
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(IoCsqRemoveNextIrp(&q.csq, nullptr), nullptr);
    EXPECT_EQ(user_cancel(*f, true, 0), STATUS_SUCCESS);  // still listed: found, but
    EXPECT_EQ(other->calls, 0);  // without a cancel routine cancelling only marks it
    EXPECT_TRUE(left->Cancel);
    complete(left, STATUS_SUCCESS);
    EXPECT_EQ(other->status, STATUS_SUCCESS);
}

TEST_F(CancelTest, CancelledBeforeQueueingCompletesAtInsertAndPeekContextFilters) {
    std::unique_ptr<UserFile> a, b;
    ASSERT_EQ(open(u"\\??\\box3", &a, 0), STATUS_SUCCESS);
    ASSERT_EQ(open(u"\\??\\box3", &b, 0), STATUS_SUCCESS);
    auto ra = start(*a);
    auto rb = start(*b);
    PIRP of_b = IoCsqRemoveNextIrp(&q.csq, b->file_object());
    ASSERT_NE(of_b, nullptr);
    EXPECT_EQ(IoGetCurrentIrpStackLocation(of_b)->FileObject, b->file_object());
    EXPECT_EQ(IoCsqRemoveNextIrp(&q.csq, b->file_object()), nullptr);
    complete(of_b, STATUS_SUCCESS);
    EXPECT_EQ(rb->status, STATUS_SUCCESS);
    EXPECT_EQ(ra->calls, 0);
    // An IRP with Cancel already set is completed by the insert itself.
    PIRP irp = IoAllocateIrp(1, FALSE);
    IoSetNextIrpStackLocation(irp);
    irp->Cancel = TRUE;
    KEVENT e;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    irp->UserEvent = &e;
    irp->UserIosb = &iosb;
    IoCsqInsertIrp(&q.csq, irp, nullptr);
    EXPECT_EQ(iosb.Status, STATUS_CANCELLED);
    IoFreeIrp(irp);
    // The rundown of the thread cancels what it left queued.
    EXPECT_EQ(cancel_thread_io(PsGetCurrentThread(), 0), 0u);
    EXPECT_EQ(ra->status, STATUS_CANCELLED);
}

}  // namespace
