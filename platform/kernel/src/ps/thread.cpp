// System threads, the calling thread's identity and object references.
#include "kernel/thread.h"
#include "kernel/process_client.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "ke/ke_internal.h"
#include "kernel/dpc_control.h"
#include "machine/host_priority.h"

namespace kernel {
namespace {

struct TerminateThread {
    NTSTATUS status;
};

struct SystemThreads {
    std::mutex lock;
    std::condition_variable ended;
    size_t running = 0;
};

SystemThreads& system_threads() {
    static SystemThreads* s = new SystemThreads;
    return *s;
}

void crash_from_thread(ULONG code, const std::string& rule, ULONG_PTR p1, ULONG_PTR p2) {
    try {
        bug_check(code, rule, p1, p2);
    } catch (const BugCheck& b) {
        record_crash(b);
    }
}

void thread_main(std::shared_ptr<ThreadObj> self, PKSTART_ROUTINE routine, PVOID context) {
    bind_current_thread(self);
    reset_current_cpu();
    KPRIORITY raised;  // before the thread ran
    {
        std::lock_guard g(dispatcher_lock());
        raised = self->priority;
    }
    if (raised != 8) machine::priority::apply_level(self->host_tid.load(), raised);
    NTSTATUS status = STATUS_SUCCESS;
    const auto where = reinterpret_cast<ULONG_PTR>(routine);
    try {
        try {
            routine(context);
        } catch (const TerminateThread& t) {
            status = t.status;
        }
        if (cpu().irql != PASSIVE_LEVEL)
            bug_check(IRQL_UNEXPECTED_VALUE, "a system thread ended at " + irql_name(cpu().irql), cpu().irql,
                      PASSIVE_LEVEL, where);
        if (cpu().spin_locks_held)
            bug_check(IRQL_UNEXPECTED_VALUE, "a system thread ended holding a spin lock",
                      static_cast<ULONG_PTR>(cpu().spin_locks_held), 0, where);
    } catch (const BugCheck& b) {
        record_crash(b);
        status = STATUS_UNSUCCESSFUL;
    } catch (const NtStatusException& e) {
        crash_from_thread(SYSTEM_THREAD_EXCEPTION_NOT_HANDLED, "a system thread raised a status it did not handle",
                          static_cast<ULONG>(e.status), where);
        status = e.status;
    } catch (const std::exception& e) {
        crash_from_thread(SYSTEM_THREAD_EXCEPTION_NOT_HANDLED,
                          std::string("a system thread threw an exception it did not handle: ") + e.what(),
                          static_cast<ULONG>(STATUS_UNSUCCESSFUL), where);
        status = STATUS_UNSUCCESSFUL;
    }
    self->exit_status = status;
    reset_current_cpu();
    thread_exited(*self);
    SystemThreads& s = system_threads();
    std::lock_guard g(s.lock);
    --s.running;
    s.ended.notify_all();
}

}  // namespace

size_t wait_system_threads() {
    SystemThreads& s = system_threads();
    std::unique_lock lk(s.lock);
    s.ended.wait_for(lk, std::chrono::seconds(2), [&] { return s.running == 0; });
    return s.running;
}

// ---------------------------------------------------------------- references
namespace {

struct References {
    std::mutex lock;
    std::unordered_map<void*, std::pair<std::shared_ptr<Object>, size_t>> map;
};

References& references() {
    static References* r = new References;
    return *r;
}

void* body_of(Object* o) {
    if (auto* b = dynamic_cast<ObjectBody*>(o)) return b->body();
    return o;
}

void add_reference(void* body, std::shared_ptr<Object> object) {
    References& r = references();
    std::lock_guard g(r.lock);
    auto& entry = r.map[body];
    if (!entry.first) entry.first = std::move(object);
    ++entry.second;
}

}  // namespace

size_t object_reference_count() {
    References& r = references();
    std::lock_guard g(r.lock);
    size_t n = 0;
    for (auto& [b, e] : r.map) n += e.second;
    return n;
}

}  // namespace kernel

namespace {
_OBJECT_TYPE g_thread_type{"Thread"};
POBJECT_TYPE g_thread_type_ptr = &g_thread_type;
_OBJECT_TYPE g_event_type{"Event"};
POBJECT_TYPE g_event_type_ptr = &g_event_type;
}  // namespace
POBJECT_TYPE* PsThreadType = &g_thread_type_ptr;
POBJECT_TYPE* ExEventObjectType = &g_event_type_ptr;

namespace kernel {
namespace {

// A program's event referenced from kernel mode: a marked KEVENT as the
// body, the program's event behind it.
class ProgramEventObject final : public Object, public ObjectBody {
public:
    explicit ProgramEventObject(std::unique_ptr<UserEvent> event) : event_(std::move(event)) {
        KeInitializeEvent(&body_, NotificationEvent, FALSE);
        body_.Header.Spare = kProgramEventMark;
        std::lock_guard g(lock());
        live()[&body_] = event_.get();
    }
    ~ProgramEventObject() override {
        {
            std::lock_guard g(lock());  // a set running now ends first
            live().erase(&body_);
        }
        event_.reset();  // outside the lock: a remote release may take its own
    }
    const char* type_name() const override { return "Event"; }
    void* body() override { return &body_; }

    static void set(PRKEVENT body) {
        std::lock_guard g(lock());
        auto it = live().find(body);
        if (it != live().end()) it->second->set();
    }

private:
    static std::mutex& lock() {
        static auto* m = new std::mutex;
        return *m;
    }
    static std::unordered_map<PRKEVENT, UserEvent*>& live() {
        static auto* m = new std::unordered_map<PRKEVENT, UserEvent*>;
        return *m;
    }

    KEVENT body_;
    std::unique_ptr<UserEvent> event_;
};

NTSTATUS reference_program_event(HANDLE handle, ACCESS_MASK desired, PVOID* out) {
    auto* process = dynamic_cast<ClientProcess*>(&current_process());
    if (!process) return STATUS_INVALID_HANDLE;
    std::unique_ptr<UserEvent> event;
    const NTSTATUS st = process->reference_event(handle, desired, &event);
    if (!NT_SUCCESS(st)) return st;
    if (!event) return STATUS_INVALID_HANDLE;
    auto object = std::make_shared<ProgramEventObject>(std::move(event));
    void* body = object->body();
    add_reference(body, std::move(object));
    *out = body;
    return STATUS_SUCCESS;
}

}  // namespace

void set_program_event(PRKEVENT event) { ProgramEventObject::set(event); }

}  // namespace kernel

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation) {
    if (!Object) return STATUS_INVALID_PARAMETER;
    if (AccessMode == UserMode && ObjectType == *ExEventObjectType) {
        const NTSTATUS st = kernel::reference_program_event(Handle, DesiredAccess, Object);
        if (NT_SUCCESS(st) && HandleInformation) *HandleInformation = {0, DesiredAccess};
        return st;
    }
    ACCESS_MASK granted = 0;
    std::shared_ptr<kernel::Object> obj = kernel::lookup_handle(Handle, &granted);
    if (!obj) return STATUS_INVALID_HANDLE;
    if (ObjectType && std::string_view(ObjectType->Name) != obj->type_name()) return STATUS_OBJECT_TYPE_MISMATCH;
    if (AccessMode == UserMode && !(granted & GENERIC_ALL) && (DesiredAccess & ~granted) != 0)
        return STATUS_ACCESS_DENIED;
    void* body = kernel::body_of(obj.get());
    kernel::add_reference(body, std::move(obj));
    *Object = body;
    if (HandleInformation) {
        HandleInformation->HandleAttributes = 0;
        HandleInformation->GrantedAccess = granted;
    }
    return STATUS_SUCCESS;
}

void ObReferenceObject(PVOID Object) {
    {
        auto& r = kernel::references();
        std::lock_guard g(r.lock);
        auto it = r.map.find(Object);
        if (it != r.map.end()) {
            ++it->second.second;
            return;
        }
    }
    auto* t = static_cast<_KTHREAD*>(Object);
    if (t && t->Header.Type == ThreadObject && t->Object && &t->Object->kthread == t) {
        kernel::add_reference(Object, t->Object->shared_from_this());
        return;
    }
    kernel::bug_check(REFERENCE_BY_POINTER, "ObReferenceObject of an object the caller holds no reference on",
                      reinterpret_cast<ULONG_PTR>(Object));
}

void ObDereferenceObject(PVOID Object) {
    std::shared_ptr<kernel::Object> last;
    auto& r = kernel::references();
    std::unique_lock g(r.lock);
    auto it = r.map.find(Object);
    if (it == r.map.end()) {
        g.unlock();
        kernel::bug_check(REFERENCE_BY_POINTER, "ObDereferenceObject of an object without a reference",
                          reinterpret_cast<ULONG_PTR>(Object));
    }
    if (--it->second.second == 0) {
        last = std::move(it->second.first);
        r.map.erase(it);
    }
    g.unlock();
}

// ---------------------------------------------------------------- threads

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES, HANDLE ProcessHandle,
                              PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine, PVOID StartContext) {
    kernel::require_passive("PsCreateSystemThread");
    if (ProcessHandle) return STATUS_NOT_SUPPORTED;
    if (!StartRoutine || !ThreadHandle) return STATUS_INVALID_PARAMETER;
    auto t = std::make_shared<kernel::ThreadObj>();
    t->system = true;
    HANDLE h = kernel::insert_handle(t, DesiredAccess);
    kernel::SystemThreads& s = kernel::system_threads();
    {
        std::lock_guard g(s.lock);
        ++s.running;
    }
    try {
        std::thread(kernel::thread_main, t, StartRoutine, StartContext).detach();
    } catch (const std::system_error&) {
        std::lock_guard g(s.lock);
        --s.running;
        kernel::close_handle(h);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *ThreadHandle = h;
    if (ClientId) {
        ClientId->UniqueProcess = reinterpret_cast<HANDLE>(kSystemProcessId);
        ClientId->UniqueThread = t->id;
    }
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) {
    if (!kernel::current_thread().system || kernel::on_dpc_thread()) return STATUS_INVALID_PARAMETER;
    throw kernel::TerminateThread{ExitStatus};
}

PKTHREAD KeGetCurrentThread() { return &kernel::current_thread().kthread; }
PETHREAD PsGetCurrentThread() { return &kernel::current_thread().kthread; }
HANDLE PsGetCurrentThreadId() { return kernel::current_thread().id; }
HANDLE PsGetThreadId(PETHREAD Thread) { return Thread->Object->id; }
BOOLEAN PsIsSystemThread(PETHREAD Thread) { return Thread->Object->system ? TRUE : FALSE; }

NTSTATUS PsGetThreadExitStatus(PETHREAD Thread) {
    std::lock_guard g(kernel::dispatcher_lock());
    return Thread->Header.SignalState ? Thread->Object->exit_status : STATUS_PENDING;
}

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority) {
    kernel::require_irql_at_most(DISPATCH_LEVEL, "KeSetPriorityThread");
    kernel::ThreadObj& t = *Thread->Object;
    KPRIORITY old;
    {
        std::lock_guard g(kernel::dispatcher_lock());
        old = t.priority;
        t.priority = Priority;
    }
    // Outside the lock: the host calls take microseconds.
    for (int tid : {t.host_tid.load(), t.client_tid.load()})
        if (tid) machine::priority::apply_level(tid, Priority);
    return old;
}

namespace kernel {
void serve_client_thread(int host_tid) { current_thread().client_tid.store(host_tid); }
}  // namespace kernel

KPRIORITY KeQueryPriorityThread(PKTHREAD Thread) {
    std::lock_guard g(kernel::dispatcher_lock());
    return Thread->Object->priority;
}
