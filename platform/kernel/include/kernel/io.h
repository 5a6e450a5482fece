// The I/O manager: driver objects, device objects, names and symbolic
// links, file objects, IRPs with their stack locations, completion and
// cancellation, the cancel-safe queue. Windows names and signatures.
//
// Loading a driver (simhost and tests; the registry path is the service key):
//   kernel::io::load_driver(u"iotest", IoTestDriverEntry);   // DriverEntry runs
//   ...
//   kernel::io::unload_driver(u"iotest");                    // DriverUnload runs
//
// Names: device objects live in "\Device", symbolic links in "\DosDevices"
// (the same directory as "\??" and "\GLOBAL??"); names compare
// case-insensitively. A path resolves link by link; what remains after the
// device's name becomes the FileName of the file object ("\refstring").
//
// Device deletion: IoDeleteDevice takes the name away at once; the object
// stays while file objects or references hold it and is freed with the
// last of them. An exclusive device (Exclusive TRUE) takes one open file
// object at a time; a second open gets STATUS_ACCESS_DENIED.
//
// IRPs: IoAllocateIrp gives a zeroed IRP with StackSize locations; the
// current location starts past the last one, so IoGetNextIrpStackLocation
// is the first to fill. IoCallDriver moves to the next location and calls
// the device's driver at the location's MajorFunction. IoCompleteRequest
// walks the locations upwards calling completion routines (a routine that
// returns STATUS_MORE_PROCESSING_REQUIRED stops the walk; the IRP then
// belongs to it again), then finishes the request: for a user-mode request
// the buffered output goes to the user's buffer, the status block is set,
// the waiter is woken. PendingReturned and IoMarkIrpPending work as on
// Windows. IoCompleteRequest at most DISPATCH_LEVEL; the priority boost is
// recorded on the request (there is no scheduler to boost).
//
// Cancel: IoCancelIrp sets Cancel and calls the cancel routine with the
// cancel spin lock held (the routine releases it with
// IoReleaseCancelSpinLock(Irp->CancelIrql)). The cancel-safe queue (IO_CSQ)
// does this for the driver.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/devioctl.h"
#include "kernel/ke.h"
#include "kernel/ntdef.h"
#include "kernel/rtllist.h"

struct MDL;
using PMDL = MDL*;
struct _EPROCESS;
using PEPROCESS = _EPROCESS*;

struct IRP;
using PIRP = IRP*;
struct DEVICE_OBJECT;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
struct DRIVER_OBJECT;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
struct FILE_OBJECT;
using PFILE_OBJECT = FILE_OBJECT*;
struct CM_RESOURCE_LIST;
using PCM_RESOURCE_LIST = CM_RESOURCE_LIST*;

using CSHORT = SHORT;
using DEVICE_TYPE = ULONG;

// ---------------------------------------------------------------- codes
constexpr UCHAR IRP_MJ_CREATE = 0x00;
constexpr UCHAR IRP_MJ_CREATE_NAMED_PIPE = 0x01;
constexpr UCHAR IRP_MJ_CLOSE = 0x02;
constexpr UCHAR IRP_MJ_READ = 0x03;
constexpr UCHAR IRP_MJ_WRITE = 0x04;
constexpr UCHAR IRP_MJ_QUERY_INFORMATION = 0x05;
constexpr UCHAR IRP_MJ_SET_INFORMATION = 0x06;
constexpr UCHAR IRP_MJ_FLUSH_BUFFERS = 0x09;
constexpr UCHAR IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr UCHAR IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
constexpr UCHAR IRP_MJ_SHUTDOWN = 0x10;
constexpr UCHAR IRP_MJ_CLEANUP = 0x12;
constexpr UCHAR IRP_MJ_POWER = 0x16;
constexpr UCHAR IRP_MJ_SYSTEM_CONTROL = 0x17;
constexpr UCHAR IRP_MJ_PNP = 0x1B;
constexpr UCHAR IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

constexpr UCHAR IRP_MN_START_DEVICE = 0x00;
constexpr UCHAR IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
constexpr UCHAR IRP_MN_REMOVE_DEVICE = 0x02;
constexpr UCHAR IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
constexpr UCHAR IRP_MN_STOP_DEVICE = 0x04;
constexpr UCHAR IRP_MN_QUERY_STOP_DEVICE = 0x05;
constexpr UCHAR IRP_MN_CANCEL_STOP_DEVICE = 0x06;
constexpr UCHAR IRP_MN_QUERY_DEVICE_RELATIONS = 0x07;
constexpr UCHAR IRP_MN_QUERY_INTERFACE = 0x08;
constexpr UCHAR IRP_MN_QUERY_CAPABILITIES = 0x09;
constexpr UCHAR IRP_MN_QUERY_RESOURCES = 0x0A;
constexpr UCHAR IRP_MN_QUERY_RESOURCE_REQUIREMENTS = 0x0B;
constexpr UCHAR IRP_MN_QUERY_DEVICE_TEXT = 0x0C;
constexpr UCHAR IRP_MN_FILTER_RESOURCE_REQUIREMENTS = 0x0D;
constexpr UCHAR IRP_MN_READ_CONFIG = 0x0F;
constexpr UCHAR IRP_MN_WRITE_CONFIG = 0x10;
constexpr UCHAR IRP_MN_EJECT = 0x11;
constexpr UCHAR IRP_MN_SET_LOCK = 0x12;
constexpr UCHAR IRP_MN_QUERY_ID = 0x13;
constexpr UCHAR IRP_MN_QUERY_PNP_DEVICE_STATE = 0x14;
constexpr UCHAR IRP_MN_QUERY_BUS_INFORMATION = 0x15;
constexpr UCHAR IRP_MN_DEVICE_USAGE_NOTIFICATION = 0x16;
constexpr UCHAR IRP_MN_SURPRISE_REMOVAL = 0x17;

constexpr UCHAR IRP_MN_WAIT_WAKE = 0x00;
constexpr UCHAR IRP_MN_POWER_SEQUENCE = 0x01;
constexpr UCHAR IRP_MN_SET_POWER = 0x02;
constexpr UCHAR IRP_MN_QUERY_POWER = 0x03;

constexpr UCHAR IRP_MN_QUERY_ALL_DATA = 0x00;
constexpr UCHAR IRP_MN_QUERY_SINGLE_INSTANCE = 0x01;

// Device-control codes: CTL_CODE(type, function, method, access).
constexpr DEVICE_TYPE FILE_DEVICE_BUS_EXTENDER = 0x0000002A;
constexpr DEVICE_TYPE FILE_DEVICE_KS = 0x0000002F;
constexpr DEVICE_TYPE FILE_DEVICE_SOUND = 0x0000001D;
constexpr DEVICE_TYPE FILE_DEVICE_UNKNOWN = 0x00000022;

// DEVICE_OBJECT::Flags.
constexpr ULONG DO_VERIFY_VOLUME = 0x00000002;
constexpr ULONG DO_BUFFERED_IO = 0x00000004;
constexpr ULONG DO_EXCLUSIVE = 0x00000008;
constexpr ULONG DO_DIRECT_IO = 0x00000010;
constexpr ULONG DO_MAP_IO_BUFFER = 0x00000020;
constexpr ULONG DO_DEVICE_HAS_NAME = 0x00000040;
constexpr ULONG DO_DEVICE_INITIALIZING = 0x00000080;
constexpr ULONG DO_BUS_ENUMERATED_DEVICE = 0x00001000;
constexpr ULONG DO_POWER_PAGABLE = 0x00002000;
constexpr ULONG DO_POWER_INRUSH = 0x00004000;

// Characteristics.
constexpr ULONG FILE_DEVICE_SECURE_OPEN = 0x00000100;
constexpr ULONG FILE_AUTOGENERATED_DEVICE_NAME = 0x00000080;

// IRP::Flags.
constexpr ULONG IRP_NOCACHE = 0x00000001;
constexpr ULONG IRP_PAGING_IO = 0x00000002;
constexpr ULONG IRP_MOUNT_COMPLETION = 0x00000002;
constexpr ULONG IRP_SYNCHRONOUS_API = 0x00000004;
constexpr ULONG IRP_ASSOCIATED_IRP = 0x00000008;
constexpr ULONG IRP_BUFFERED_IO = 0x00000010;
constexpr ULONG IRP_DEALLOCATE_BUFFER = 0x00000020;
constexpr ULONG IRP_INPUT_OPERATION = 0x00000040;
constexpr ULONG IRP_CREATE_OPERATION = 0x00000080;
constexpr ULONG IRP_READ_OPERATION = 0x00000100;
constexpr ULONG IRP_WRITE_OPERATION = 0x00000200;
constexpr ULONG IRP_CLOSE_OPERATION = 0x00000400;

// IO_STACK_LOCATION::Control.
constexpr UCHAR SL_PENDING_RETURNED = 0x01;
constexpr UCHAR SL_ERROR_RETURNED = 0x02;
constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

// FILE_OBJECT::Flags.
constexpr ULONG FO_SYNCHRONOUS_IO = 0x00000002;
constexpr ULONG FO_ALERTABLE_IO = 0x00000004;
constexpr ULONG FO_HANDLE_CREATED = 0x00040000;
constexpr ULONG FO_CLEANUP_COMPLETE = 0x00004000;

// Create options (FILE_OBJECT opens).
constexpr ULONG FILE_SYNCHRONOUS_IO_ALERT = 0x00000010;
constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;
constexpr ULONG FILE_OPEN = 0x00000001;  // create disposition (Options >> 24)

// Priority boosts of IoCompleteRequest.
constexpr KPRIORITY IO_DISK_INCREMENT = 1;
constexpr KPRIORITY IO_KEYBOARD_INCREMENT = 6;
constexpr KPRIORITY IO_PARALLEL_INCREMENT = 1;
constexpr KPRIORITY IO_SERIAL_INCREMENT = 2;
constexpr KPRIORITY IO_VIDEO_INCREMENT = 1;

// Object types.
constexpr CSHORT IO_TYPE_DEVICE = 3;
constexpr CSHORT IO_TYPE_DRIVER = 4;
constexpr CSHORT IO_TYPE_FILE = 5;
constexpr CSHORT IO_TYPE_IRP = 6;

// ---------------------------------------------------------------- records
struct IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

using PDRIVER_INITIALIZE = NTSTATUS (*)(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
using PDRIVER_ADD_DEVICE = NTSTATUS (*)(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
using PDRIVER_UNLOAD = void (*)(PDRIVER_OBJECT DriverObject);
using PDRIVER_DISPATCH = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp);
using PDRIVER_STARTIO = void (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp);
using PDRIVER_CANCEL = void (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp);
using PIO_COMPLETION_ROUTINE = NTSTATUS (*)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
using DRIVER_DISPATCH = NTSTATUS(PDEVICE_OBJECT DeviceObject, PIRP Irp);

struct DRIVER_EXTENSION {
    DRIVER_OBJECT* DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
};
using PDRIVER_EXTENSION = DRIVER_EXTENSION*;

struct DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;  // the first of the driver's devices (newest first)
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;  // "\Driver\<service>"
    PUNICODE_STRING HardwareDatabase;
    PVOID FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_STARTIO DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

namespace kernel::io {
struct DeviceNode;
struct FileNode;
}  // namespace kernel::io

struct DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;  // file objects and references that hold it
    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT NextDevice;      // the driver's next device
    PDEVICE_OBJECT AttachedDevice;  // the device attached above this one
    PIRP CurrentIrp;
    PVOID Timer;
    ULONG Flags;
    ULONG Characteristics;
    PVOID Vpb;
    PVOID DeviceExtension;
    DEVICE_TYPE DeviceType;
    CCHAR StackSize;
    ULONG AlignmentRequirement;
    KDPC Dpc;  // IoInitializeDpcRequest's DPC, free for the driver's use
    ULONG ActiveThreadCount;
    PVOID SecurityDescriptor;
    KEVENT DeviceLock;
    USHORT SectorSize;
    USHORT Spare1;
    kernel::io::DeviceNode* DeviceObjectExtension;  // the I/O manager's own part
    PVOID Reserved;
};

struct FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;  // the device the file was opened on (bottom of the stack)
    PVOID Vpb;
    PVOID FsContext;
    PVOID FsContext2;
    PVOID SectionObjectPointer;
    PVOID PrivateCacheMap;
    NTSTATUS FinalStatus;
    PFILE_OBJECT RelatedFileObject;
    BOOLEAN LockOperation;
    BOOLEAN DeletePending;
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    BOOLEAN DeleteAccess;
    BOOLEAN SharedRead;
    BOOLEAN SharedWrite;
    BOOLEAN SharedDelete;
    ULONG Flags;
    UNICODE_STRING FileName;  // what followed the device's name ("\refstring"), else empty
    LARGE_INTEGER CurrentByteOffset;
    ULONG Waiters;
    ULONG Busy;
    PVOID LastLock;
    KEVENT Lock;
    KEVENT Event;
    kernel::io::FileNode* FileObjectExtension;  // the I/O manager's own part
};

struct IO_SECURITY_CONTEXT {
    PVOID SecurityQos;
    PVOID AccessState;
    ACCESS_MASK DesiredAccess;
    ULONG FullCreateOptions;
};

enum DEVICE_RELATION_TYPE {
    BusRelations,
    EjectionRelations,
    PowerRelations,
    RemovalRelations,
    TargetDeviceRelation,
    SingleBusRelations,
    TransportRelations
};

enum DEVICE_USAGE_NOTIFICATION_TYPE {
    DeviceUsageTypeUndefined,
    DeviceUsageTypePaging,
    DeviceUsageTypeHibernation,
    DeviceUsageTypeDumpFile,
    DeviceUsageTypeBoot,
    DeviceUsageTypePostDisplay,
    DeviceUsageTypeGuestAssigned
};

enum SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking,
    PowerSystemSleeping1,
    PowerSystemSleeping2,
    PowerSystemSleeping3,
    PowerSystemHibernate,
    PowerSystemShutdown,
    PowerSystemMaximum
};
enum DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0,
    PowerDeviceD1,
    PowerDeviceD2,
    PowerDeviceD3,
    PowerDeviceMaximum
};
enum POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState };
union POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
};
enum POWER_ACTION {
    PowerActionNone = 0,
    PowerActionReserved,
    PowerActionSleep,
    PowerActionHibernate,
    PowerActionShutdown,
    PowerActionShutdownReset,
    PowerActionShutdownOff,
    PowerActionWarmEject
};

struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            IO_SECURITY_CONTEXT* SecurityContext;
            ULONG Options;
            USHORT FileAttributes;
            USHORT ShareAccess;
            ULONG EaLength;
        } Create;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            DEVICE_RELATION_TYPE Type;
        } QueryDeviceRelations;
        struct {
            BOOLEAN InPath;
            BOOLEAN Reserved[3];
            DEVICE_USAGE_NOTIFICATION_TYPE Type;
        } UsageNotification;
        struct {
            PCM_RESOURCE_LIST AllocatedResources;
            PCM_RESOURCE_LIST AllocatedResourcesTranslated;
        } StartDevice;
        struct {
            ULONG WhichSpace;
            PVOID Buffer;
            ULONG Offset;
            ULONG Length;
        } ReadWriteConfig;
        struct {
            ULONG SystemContext;
            POWER_STATE_TYPE Type;
            POWER_STATE State;
            POWER_ACTION ShutdownType;
        } Power;
        struct {
            ULONG_PTR ProviderId;
            PVOID DataPath;
            ULONG BufferSize;
            PVOID Buffer;
        } WMI;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;
static_assert(sizeof(IO_STACK_LOCATION) == 72);

using PIO_APC_ROUTINE = void (*)(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);

struct IRP {
    CSHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    union {
        PIRP MasterIrp;
        LONG IrpCount;
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;  // the requesting thread's list of requests
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    CHAR StackCount;
    CHAR CurrentLocation;  // 1-based; StackCount + 1 before the first call
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    CCHAR ApcEnvironment;
    UCHAR AllocationFlags;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    union {
        struct {
            PIO_APC_ROUTINE UserApcRoutine;
            PVOID UserApcContext;
        } AsynchronousParameters;
        LARGE_INTEGER AllocationSize;
    } Overlay;
    volatile PDRIVER_CANCEL CancelRoutine;
    PVOID UserBuffer;
    union {
        struct {
            union {
                PVOID DriverContext[4];
            };
            PETHREAD Thread;
            CHAR* AuxiliaryBuffer;
            LIST_ENTRY ListEntry;  // free for the driver while it owns the IRP
            PIO_STACK_LOCATION CurrentStackLocation;
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
    } Tail;
};

// ---------------------------------------------------------------- drivers and devices
NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject);
void IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);
// Attaches SourceDevice on top of the stack that TargetDevice belongs to;
// returns the device it was attached to (the former top).
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice);
void IoDetachDevice(PDEVICE_OBJECT TargetDevice);
// The top of the device's stack, with a reference (ObDereferenceObject).
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject);
// The file object and the top device of a named device, with a reference
// on the file object (ObDereferenceObject closes it).
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess, PFILE_OBJECT* FileObject,
                                  PDEVICE_OBJECT* DeviceObject);
// A root-enumerated physical device object for a driver that finds its
// own hardware ("ROOT\LEGACY_<service>\0000", ...); the legacy-driver way to
// have a device to register interfaces on.
NTSTATUS IoReportDetectedDevice(PDRIVER_OBJECT DriverObject, ULONG LegacyBusType, ULONG BusNumber, ULONG SlotNumber,
                                PCM_RESOURCE_LIST ResourceList, PVOID ResourceRequirements,
                                BOOLEAN ResourceAssigned, PDEVICE_OBJECT* DeviceObject);
constexpr ULONG InterfaceTypeUndefined = 0xFFFFFFFFu;

// ---------------------------------------------------------------- IRPs
PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
void IoFreeIrp(PIRP Irp);
void IoReuseIrp(PIRP Irp, NTSTATUS Iostatus);
// A synchronous device-control request for a kernel-mode caller; the
// buffers are the caller's (system addresses, non-paged for the direct
// methods' output, which an MDL describes). Completing it sets IoStatusBlock
// and the event; the I/O manager frees it.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock);
NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
inline NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return IofCallDriver(DeviceObject, Irp); }
void IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
inline void IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost) { IofCompleteRequest(Irp, PriorityBoost); }

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) { return Irp->Tail.Overlay.CurrentStackLocation; }
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) { return Irp->Tail.Overlay.CurrentStackLocation - 1; }
inline void IoSkipCurrentIrpStackLocation(PIRP Irp) {
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}
inline void IoSetNextIrpStackLocation(PIRP Irp) {
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
}
inline void IoCopyCurrentIrpStackLocationToNext(PIRP Irp) {
    PIO_STACK_LOCATION cur = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    *next = *cur;
    next->CompletionRoutine = nullptr;
    next->Context = nullptr;
    next->Control = 0;
}
inline void IoMarkIrpPending(PIRP Irp) { IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED; }
inline void IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                   BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->CompletionRoutine = CompletionRoutine;
    next->Context = Context;
    next->Control = 0;
    if (InvokeOnSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
    if (InvokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
    if (InvokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}
// The process that sent the request (the current process at the time).
PEPROCESS IoGetRequestorProcess(PIRP Irp);
ULONG IoGetRequestorProcessId(PIRP Irp);
BOOLEAN IoIsOperationSynchronous(PIRP Irp);

// ---------------------------------------------------------------- cancel
void IoAcquireCancelSpinLock(PKIRQL Irql);
void IoReleaseCancelSpinLock(KIRQL Irql);
inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
    return reinterpret_cast<PDRIVER_CANCEL>(InterlockedExchangePointer(
        reinterpret_cast<PVOID volatile*>(const_cast<PDRIVER_CANCEL*>(&Irp->CancelRoutine)),
        reinterpret_cast<PVOID>(CancelRoutine)));
}
// TRUE when a cancel routine was called.
BOOLEAN IoCancelIrp(PIRP Irp);

// ---------------------------------------------------------------- cancel-safe queue
struct IO_CSQ;
using PIO_CSQ = IO_CSQ*;
struct IO_CSQ_IRP_CONTEXT {
    ULONG Type;
    PIRP Irp;
    PIO_CSQ Csq;
};
using PIO_CSQ_IRP_CONTEXT = IO_CSQ_IRP_CONTEXT*;

using PIO_CSQ_INSERT_IRP = void (*)(PIO_CSQ Csq, PIRP Irp);
using PIO_CSQ_INSERT_IRP_EX = NTSTATUS (*)(PIO_CSQ Csq, PIRP Irp, PVOID InsertContext);
using PIO_CSQ_REMOVE_IRP = void (*)(PIO_CSQ Csq, PIRP Irp);
using PIO_CSQ_PEEK_NEXT_IRP = PIRP (*)(PIO_CSQ Csq, PIRP Irp, PVOID PeekContext);
using PIO_CSQ_ACQUIRE_LOCK = void (*)(PIO_CSQ Csq, PKIRQL Irql);
using PIO_CSQ_RELEASE_LOCK = void (*)(PIO_CSQ Csq, KIRQL Irql);
using PIO_CSQ_COMPLETE_CANCELED_IRP = void (*)(PIO_CSQ Csq, PIRP Irp);

struct IO_CSQ {
    ULONG Type;
    PIO_CSQ_INSERT_IRP CsqInsertIrp;
    PIO_CSQ_REMOVE_IRP CsqRemoveIrp;
    PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp;
    PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock;
    PIO_CSQ_RELEASE_LOCK CsqReleaseLock;
    PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp;
    PVOID ReservePointer;  // the Ex insert routine
};

NTSTATUS IoCsqInitialize(PIO_CSQ Csq, PIO_CSQ_INSERT_IRP CsqInsertIrp, PIO_CSQ_REMOVE_IRP CsqRemoveIrp,
                         PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp, PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock,
                         PIO_CSQ_RELEASE_LOCK CsqReleaseLock, PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp);
NTSTATUS IoCsqInitializeEx(PIO_CSQ Csq, PIO_CSQ_INSERT_IRP_EX CsqInsertIrp, PIO_CSQ_REMOVE_IRP CsqRemoveIrp,
                           PIO_CSQ_PEEK_NEXT_IRP CsqPeekNextIrp, PIO_CSQ_ACQUIRE_LOCK CsqAcquireLock,
                           PIO_CSQ_RELEASE_LOCK CsqReleaseLock,
                           PIO_CSQ_COMPLETE_CANCELED_IRP CsqCompleteCanceledIrp);
// The IRP is marked pending and queued; if it was cancelled meanwhile it is
// completed through CsqCompleteCanceledIrp instead.
void IoCsqInsertIrp(PIO_CSQ Csq, PIRP Irp, PIO_CSQ_IRP_CONTEXT Context);
// STATUS_SUCCESS, or the insert routine's failure (the IRP is then not queued).
NTSTATUS IoCsqInsertIrpEx(PIO_CSQ Csq, PIRP Irp, PIO_CSQ_IRP_CONTEXT Context, PVOID InsertContext);
PIRP IoCsqRemoveIrp(PIO_CSQ Csq, PIO_CSQ_IRP_CONTEXT Context);
PIRP IoCsqRemoveNextIrp(PIO_CSQ Csq, PVOID PeekContext);

// ---------------------------------------------------------------- the I/O manager itself
namespace kernel::io {

// Creates the driver object "\Driver\<service>" and runs entry with the
// registry path "\Registry\Machine\System\CurrentControlSet\Services\<service>".
// STATUS_OBJECT_NAME_COLLISION when a driver of that name is loaded; entry's
// failure unloads it again (devices it made are deleted).
NTSTATUS load_driver(std::u16string_view service, PDRIVER_INITIALIZE entry);
// Runs DriverUnload and deletes the driver object once no file object
// holds one of its devices; until then the unload is pending (STATUS_PENDING).
// STATUS_OBJECT_NAME_NOT_FOUND for a driver that is not loaded;
// STATUS_INVALID_DEVICE_REQUEST for one without an unload routine.
NTSTATUS unload_driver(std::u16string_view service);
PDRIVER_OBJECT find_driver(std::u16string_view service);
std::vector<std::u16string> loaded_drivers();

// The I/O manager's picture of the machine (simhost's state print).
struct NameEntry {
    std::u16string name;    // "\Device\x", "\DosDevices\y"
    std::u16string target;  // a link's target; empty for a device
};
std::vector<NameEntry> names();

// Devices, file objects and IRPs alive (leak checks in tests).
struct Counts {
    size_t devices = 0;
    size_t files = 0;
    size_t irps = 0;
    size_t drivers = 0;
};
Counts counts();

// Unloads every driver (with or without an unload routine), deletes what
// is left and forgets every name; for a machine's shutdown before the
// kernel's. Whoever holds user-mode handles closes them first (a file
// object still open keeps its device until it is closed).
void shutdown();

// Waits until the I/O manager's deferred work is done: closes that could
// not run where the last reference went, notifications, deferred unloads.
void wait_idle();

// The priority boost the last completion of this IRP gave (tests).
CCHAR completion_boost(PIRP Irp);

// Sends a new IRP (major, minor; its status STATUS_NOT_SUPPORTED until a
// driver sets it; fill sets the parameters) to the top device and waits for
// its completion; returns its final status. Passive level.
// STATUS_INSUFFICIENT_RESOURCES when no IRP can be allocated.
NTSTATUS send_irp(PDEVICE_OBJECT top, UCHAR major, UCHAR minor,
                  const std::function<void(IO_STACK_LOCATION&)>& fill = {});

}  // namespace kernel::io
