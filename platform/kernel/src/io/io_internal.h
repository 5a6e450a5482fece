// Internal state of the I/O manager shared by its sources.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel/ex.h"
#include "kernel/io.h"
#include "kernel/io_interface.h"
#include "kernel/io_user.h"
#include "kernel/ob.h"
#include "kernel/obref.h"

namespace kernel::io {

constexpr ULONG kTagDevice = pool_tag("Devi");
constexpr ULONG kTagIrp = pool_tag("Irp ");
constexpr ULONG kTagFile = pool_tag("File");
constexpr ULONG kTagBuffer = pool_tag("IoBf");

constexpr ULONG NO_MORE_IRP_STACK_LOCATIONS = 0x00000035;
constexpr ULONG MULTIPLE_IRP_COMPLETE_REQUESTS = 0x00000044;
constexpr ULONG CANCEL_STATE_IN_COMPLETED_IRP = 0x00000048;
constexpr ULONG INVALID_DRIVER_HANDLING = 0x000000C9;

std::u16string to_u16(PCUNICODE_STRING s);
// A counted string that points into text (kept alive by the caller).
UNICODE_STRING counted(const std::u16string& text);

class DriverRec;

// The I/O manager's part of a device object (its DeviceObjectExtension).
struct DeviceNode : public Object, public ObjectBody {
    const char* type_name() const override { return "Device"; }
    void* body() override { return device; }
    ~DeviceNode() override;

    PDEVICE_OBJECT device = nullptr;   // pool block: DEVICE_OBJECT + extension
    std::shared_ptr<DriverRec> driver;
    std::u16string name;               // "\Device\x"; empty when unnamed
    bool exclusive = false;
    bool deleted = false;              // IoDeleteDevice was called
    LONG open_files = 0;               // file objects opened on it (io lock)
    PDEVICE_OBJECT attached_to = nullptr;  // the device below (io lock)
    std::u16string instance_id;        // for physical device objects
    std::vector<std::weak_ptr<struct TargetListener>> listeners;  // io lock
};

// A user- or kernel-mode open: the file object with its counts.
struct FileNode : public Object, public ObjectBody {
    const char* type_name() const override { return "File"; }
    void* body() override { return file; }
    ~FileNode() override;  // the last reference: CLOSE goes out

    PFILE_OBJECT file = nullptr;           // pool block, freed after CLOSE
    std::shared_ptr<DeviceNode> device;    // the device opened (file->DeviceObject)
    std::u16string file_name;              // storage of FileName
    LONG handles = 0;                      // io lock
    bool created = false;                  // the driver accepted the CREATE
    bool cleaned_up = false;
    std::mutex sync_lock;                  // serialises requests of FO_SYNCHRONOUS_IO files
    PEPROCESS process = nullptr;
};

class DriverRec {
public:
    DRIVER_OBJECT object{};
    DRIVER_EXTENSION extension{};
    std::u16string service;
    std::u16string driver_name;   // "\Driver\x"
    std::u16string registry_path;
    std::u16string service_key;
    bool unload_pending = false;
    bool unloaded = false;
    LONG live_devices = 0;  // io lock
    LONG open_files = 0;    // file objects on any of its devices, deleted ones too (io lock)
};

// Data the I/O manager keeps in front of every IRP it allocates.
struct IrpHeader {
    enum Kind : ULONG { allocated, kernel_sync, user } kind = allocated;
    LONG refs = 1;                     // the IRP stays allocated while > 0
    CCHAR boost = 0;
    bool completed = false;
    bool on_thread_list = false;
    PVOID caller_output = nullptr;     // kernel_sync buffered: copy back here
    ULONG caller_output_length = 0;
    std::shared_ptr<struct UserRequest> request;  // kind user
    // Set before the IRP is listed and never changed: what CancelIo and
    // rundown look at while others complete it.
    PEPROCESS requestor = nullptr;
    ULONG_PTR tag = 0;
    std::shared_ptr<FileNode> file;    // user and kernel file requests
};
IrpHeader* header_of(PIRP irp);

// IRP::Cancel and IRP::CancelRoutine are shared between a canceller and
// whoever owns the IRP; the platform touches them atomically.
inline bool irp_cancelled(const IRP* irp) { return __atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) != 0; }
inline void mark_cancelled(PIRP irp) { __atomic_store_n(&irp->Cancel, BOOLEAN{TRUE}, __ATOMIC_SEQ_CST); }
inline PDRIVER_CANCEL cancel_routine_of(const IRP* irp) {
    return __atomic_load_n(const_cast<PDRIVER_CANCEL*>(&irp->CancelRoutine), __ATOMIC_SEQ_CST);
}
void release_irp(PIRP irp);

// Lists of the requests of each thread (for CancelIo and rundown).
void thread_list_insert(PIRP irp);
void thread_list_remove(PIRP irp);

struct State {
    std::mutex lock;  // names, drivers, devices, attachments, counts
    struct Name {
        std::u16string display;
        std::weak_ptr<DeviceNode> device;  // the device named (also an interface link's)
        std::u16string target;             // a link's target name
        bool link = false;
    };
    std::map<std::u16string, Name> names;  // key: upcased canonical path
    std::map<std::u16string, std::shared_ptr<DriverRec>> drivers;  // key: upcased service
    size_t device_nodes = 0;
    size_t file_nodes = 0;
    size_t irps = 0;
    ULONG next_auto_name = 1;
    std::map<std::u16string, ULONG> detected_counts;

    KSPIN_LOCK cancel_lock = 0;

    std::mutex thread_lock;
    std::map<PETHREAD, LIST_ENTRY*> thread_irps;

    // The I/O manager's worker: deferred closes and notifications.
    std::mutex work_lock;
    std::condition_variable work_cv;
    std::deque<std::function<void()>> work;
    std::thread worker;
    bool worker_stop = false;
    int work_running = 0;
};
State& state();

// Runs fn on the I/O manager's worker thread (PASSIVE_LEVEL).
void post_work(std::function<void()> fn);

// Called on the worker thread when the last file object opened on a device
// went (the PnP manager: a surprise-removed device's REMOVE_DEVICE).
using LastFileHook = void (*)(PDEVICE_OBJECT device);
void set_last_file_hook(LastFileHook hook);
// Waits until the worker has nothing queued or running.
void drain_work();

// Canonical form of an object name: "\??\x" and "\GLOBAL??\x" become
// "\DosDevices\x"; the key is its upcased form.
std::u16string canonical(std::u16string_view name);

// Under the io lock: enters a name; STATUS_OBJECT_NAME_COLLISION when taken.
NTSTATUS insert_name_locked(const std::u16string& name, State::Name entry);

// Resolves a path to a device and the rest after its name.
NTSTATUS resolve(std::u16string_view path, std::shared_ptr<DeviceNode>* device, std::u16string* rest);

// Makes a file object on the device: the CREATE request goes to the top of
// its stack. rest becomes FileName.
NTSTATUS open_file(const std::shared_ptr<DeviceNode>& device, const std::u16string& rest, ACCESS_MASK access,
                   ULONG share, ULONG options, std::shared_ptr<FileNode>* out);
// One more or one fewer handle on the file; the last one sends CLEANUP.
void add_handle(const std::shared_ptr<FileNode>& file);
void drop_handle(const std::shared_ptr<FileNode>& file);

// Sends an IRP with one stack location filled by fill to the top of the
// file's device stack and waits for it (CREATE, CLEANUP, CLOSE).
NTSTATUS send_file_irp(PFILE_OBJECT file, PDEVICE_OBJECT top, UCHAR major,
                       const std::function<void(PIO_STACK_LOCATION)>& fill, ULONG_PTR* information = nullptr);

// The top of the device's stack (io lock held by the caller or not).
PDEVICE_OBJECT top_of(PDEVICE_OBJECT device);
std::shared_ptr<DeviceNode> node_of(PDEVICE_OBJECT device);

// Driver calls in progress on the calling thread (IoCallDriver nesting).
int& dispatch_depth();

// The requestor's process and its address space (the memory manager's).
PEPROCESS current_process();
ULONG process_id(PEPROCESS process);
// Raise NtStatusException (STATUS_ACCESS_VIOLATION) for a buffer the
// current process cannot access.
void probe_user_buffer(const void* address, ULONG length, bool write);
PMDL lock_user_buffer(void* address, ULONG length, bool write);
void unlock_user_buffer(PMDL mdl);

// A by-pointer reference on an object (ObReferenceObject works on it
// afterwards; ObDereferenceObject drops it).
void reference_by_pointer(const std::shared_ptr<Object>& object);

// Device interfaces of a physical device object go when it is deleted.
void drop_interfaces_of(PDEVICE_OBJECT pdo);
void interfaces_shutdown();

// Target-device listeners.
struct TargetListener {
    std::shared_ptr<DeviceEventSink> sink;
    std::weak_ptr<FileNode> file;
    PDEVICE_OBJECT pdo = nullptr;
};

}  // namespace kernel::io
