// Process objects, the current process of a thread, attach and detach, and
// the in-process kind of user address space.
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "kernel/bugcheck.h"
#include "kernel/mm.h"
#include "kernel/ps.h"
#include "mm/mm_internal.h"

namespace kernel {
namespace {

struct Registry {
    std::mutex lock;
    std::map<PEPROCESS, std::weak_ptr<Process>> live;
    std::vector<std::unique_ptr<_EPROCESS>> bodies;  // never freed: a body is never reused
    ULONG_PTR next_id = 1000;
};

Registry& registry() {
    static Registry* r = new Registry;  // outlives static destructors
    return *r;
}

PEPROCESS new_body(ULONG_PTR id) {
    Registry& r = registry();
    std::lock_guard g(r.lock);
    r.bodies.push_back(std::make_unique<_EPROCESS>(_EPROCESS{nullptr, id}));
    return r.bodies.back().get();
}

// The process that owns no user memory: system threads run in it.
class SystemProcess final : public Process {
public:
    SystemProcess() : Process(u"System", kSystemProcessId) {}

protected:
    bool valid_user_memory(ULONG_PTR, SIZE_T, bool) override { return false; }
    std::unique_ptr<UserLock> lock_user_memory(ULONG_PTR, SIZE_T, bool) override { return nullptr; }
    NTSTATUS map_pages(uint64_t, SIZE_T, bool, ULONG_PTR, ULONG_PTR*) override { return STATUS_NOT_SUPPORTED; }
    void unmap_pages(ULONG_PTR, SIZE_T, bool) override {}
    void release_address_space() override {}
};

std::shared_ptr<Process>& system_process_ref() {
    static auto* p = [] {
        auto* sp = new std::shared_ptr<Process>(std::make_shared<SystemProcess>());
        register_process(*sp);
        return sp;
    }();
    return *p;
}

// The calling thread's process (null: the system process) and its attaches.
struct Attach {
    KAPC_STATE* state;
    std::shared_ptr<Process> previous;
};
thread_local std::shared_ptr<Process> t_current;
thread_local std::vector<Attach> t_attaches;

bool range_ok(ULONG_PTR address, SIZE_T length) {
    return length != 0 && address + length > address && address + length <= MmUserProbeAddress;
}

}  // namespace

std::recursive_mutex& view_mutex() {
    static auto* m = new std::recursive_mutex;
    return *m;
}

// ---------------------------------------------------------------- Process

Process::Process(std::u16string image_name, ULONG_PTR id)
    : eprocess_(new_body(id)), id_(id), image_name_(std::move(image_name)) {
    eprocess_->Object = this;
}

Process::~Process() {
    Registry& r = registry();
    std::lock_guard g(r.lock);
    r.live.erase(eprocess_);
    eprocess_->Object = nullptr;
}

bool Process::terminated() const {
    std::lock_guard g(views_lock_);
    return terminated_;
}

bool Process::probe(ULONG_PTR address, SIZE_T length, bool write) {
    if (!range_ok(address, length)) return false;
    {
        std::lock_guard g(views_lock_);
        if (terminated_) return false;
        for (const ViewInfo& v : views_)
            if (address >= v.base && address - v.base < v.bytes)
                return length <= v.bytes - (address - v.base) && (v.writable || !write);
    }
    return valid_user_memory(address, length, write);
}

std::unique_ptr<UserLock> Process::lock(ULONG_PTR address, SIZE_T length, bool write) {
    if (!range_ok(address, length)) return nullptr;
    {
        std::lock_guard g(views_lock_);
        if (terminated_) return nullptr;
        for (const ViewInfo& v : views_) {
            if (address < v.base || address - v.base >= v.bytes) continue;
            if (length > v.bytes - (address - v.base) || (write && !v.writable)) return nullptr;
            // The kernel reaches a view's bytes at its own address of the pages.
            return std::make_unique<UserLock>(machine::physical_memory().host(v.physical + (address - v.base)));
        }
    }
    return lock_user_memory(address, length, write);
}

std::vector<ViewInfo> Process::views() const {
    std::lock_guard g(views_lock_);
    return views_;
}

bool Process::find_view(ULONG_PTR address, ViewInfo* out) const {
    std::lock_guard g(views_lock_);
    for (const ViewInfo& v : views_)
        if (address >= v.base && address - v.base < v.bytes) {
            if (out) *out = v;
            return true;
        }
    return false;
}

void Process::terminate() {
    std::lock_guard vm(view_mutex());
    {
        std::lock_guard g(views_lock_);
        if (terminated_) return;
        terminated_ = true;
    }
    ViewAccess::unmap_all(*this);
    release_address_space();
}

// ---------------------------------------------------------------- views

NTSTATUS ViewAccess::map(Process& process, uint64_t physical, SIZE_T bytes, bool writable, ULONG_PTR desired,
                         ULONG_PTR* base) {
    std::lock_guard vm(view_mutex());
    if (process.terminated()) return STATUS_PROCESS_IS_TERMINATING;
    if (physical % PAGE_SIZE || bytes % PAGE_SIZE || desired % PAGE_SIZE) return STATUS_MAPPED_ALIGNMENT;
    if (!machine::physical_memory().mappable_range(physical, bytes)) return STATUS_ACCESS_DENIED;
    ULONG_PTR at = 0;
    const NTSTATUS s = process.map_pages(physical, bytes, writable, desired, &at);
    if (!NT_SUCCESS(s)) return s;
    {
        std::lock_guard g(process.views_lock_);
        auto it = std::lower_bound(process.views_.begin(), process.views_.end(), at,
                                   [](const ViewInfo& v, ULONG_PTR a) { return v.base < a; });
        process.views_.insert(it, ViewInfo{at, physical, bytes, writable});
    }
    *base = at;
    return STATUS_SUCCESS;
}

NTSTATUS ViewAccess::unmap(Process& process, ULONG_PTR address) {
    std::lock_guard vm(view_mutex());
    ViewInfo v;
    {
        std::lock_guard g(process.views_lock_);
        auto it = std::find_if(process.views_.begin(), process.views_.end(),
                               [&](const ViewInfo& x) { return address >= x.base && address - x.base < x.bytes; });
        if (it == process.views_.end()) return STATUS_NOT_MAPPED_VIEW;
        v = *it;
        process.views_.erase(it);
    }
    process.unmap_pages(v.base, v.bytes, false);
    return STATUS_SUCCESS;
}

size_t ViewAccess::purge(uint64_t physical, uint64_t bytes) {
    size_t n = 0;
    for (const auto& p : live_processes()) {
        std::vector<ViewInfo> gone;
        {
            std::lock_guard g(p->views_lock_);
            auto& vs = p->views_;
            for (auto it = vs.begin(); it != vs.end();) {
                if (it->physical < physical + bytes && physical < it->physical + it->bytes) {
                    gone.push_back(*it);
                    it = vs.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const ViewInfo& v : gone) p->unmap_pages(v.base, v.bytes, true);
        n += gone.size();
    }
    return n;
}

void ViewAccess::unmap_all(Process& process) {
    std::vector<ViewInfo> gone;
    {
        std::lock_guard g(process.views_lock_);
        gone.swap(process.views_);
    }
    for (const ViewInfo& v : gone) process.unmap_pages(v.base, v.bytes, true);
}

// ---------------------------------------------------------------- registry

void register_process(const std::shared_ptr<Process>& process) {
    Registry& r = registry();
    std::lock_guard g(r.lock);
    r.live[process->eprocess()] = process;
}

ULONG_PTR next_process_id() {
    Registry& r = registry();
    std::lock_guard g(r.lock);
    const ULONG_PTR id = r.next_id;
    r.next_id += 4;
    return id;
}

std::shared_ptr<Process> process_of(PEPROCESS process) {
    Registry& r = registry();
    std::lock_guard g(r.lock);
    auto it = r.live.find(process);
    return it == r.live.end() ? nullptr : it->second.lock();
}

std::vector<std::shared_ptr<Process>> live_processes() {
    std::vector<std::shared_ptr<Process>> out;
    Registry& r = registry();
    std::lock_guard g(r.lock);
    for (auto& [body, weak] : r.live)
        if (auto p = weak.lock()) out.push_back(std::move(p));
    return out;
}

Process& system_process() { return *system_process_ref(); }

std::shared_ptr<LocalProcess> create_process(std::u16string image_name) {
    auto p = std::make_shared<LocalProcess>(std::move(image_name), next_process_id());
    register_process(p);
    return p;
}

Process& current_process() { return t_current ? *t_current : system_process(); }

size_t terminate_all_processes() {
    size_t n = 0;
    for (const auto& p : live_processes()) {
        if (p->is_system() || p->terminated()) continue;
        p->terminate();
        ++n;
    }
    return n;
}

// ---------------------------------------------------------------- LocalProcess

struct LocalProcess::Block {
    void* address;
    SIZE_T bytes;
    ~Block() { munmap(address, bytes); }
};

namespace {
// A lock of in-process user memory: the kernel uses the user address
// itself; the blocks stay allocated while locked.
class LocalLock final : public UserLock {
public:
    LocalLock(void* address, std::vector<std::shared_ptr<void>> keep) : UserLock(address), keep_(std::move(keep)) {}

private:
    std::vector<std::shared_ptr<void>> keep_;
};
}  // namespace

LocalProcess::LocalProcess(std::u16string image_name, ULONG_PTR id) : Process(std::move(image_name), id) {}

LocalProcess::~LocalProcess() { terminate(); }

void* LocalProcess::allocate_user(SIZE_T bytes, bool writable) {
    const SIZE_T size = ROUND_TO_PAGES(bytes ? bytes : 1);
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    std::shared_ptr<Block> block(new Block{p, size});
    std::lock_guard g(lock_);
    if (released_) return nullptr;  // the block goes with its last reference
    ranges_.emplace(reinterpret_cast<ULONG_PTR>(p), Range{size, writable, std::move(block)});
    return p;
}

bool LocalProcess::free_user(void* address) {
    std::lock_guard g(lock_);
    auto it = ranges_.find(reinterpret_cast<ULONG_PTR>(address));
    if (it == ranges_.end() || !it->second.block) return false;
    ranges_.erase(it);
    return true;
}

void LocalProcess::add_user_range(void* address, SIZE_T bytes, bool writable) {
    const auto a = reinterpret_cast<ULONG_PTR>(address);
    if (!range_ok(a, bytes)) throw std::invalid_argument("add_user_range: not a user range");
    std::lock_guard g(lock_);
    auto next = ranges_.lower_bound(a);
    if (next != ranges_.end() && next->first < a + bytes)
        throw std::invalid_argument("add_user_range: overlaps user memory");
    if (next != ranges_.begin() && std::prev(next)->first + std::prev(next)->second.bytes > a)
        throw std::invalid_argument("add_user_range: overlaps user memory");
    ranges_.emplace(a, Range{bytes, writable, nullptr});
}

bool LocalProcess::remove_user_range(void* address) {
    std::lock_guard g(lock_);
    auto it = ranges_.find(reinterpret_cast<ULONG_PTR>(address));
    if (it == ranges_.end() || it->second.block) return false;
    ranges_.erase(it);
    return true;
}

bool LocalProcess::covered_locked(ULONG_PTR address, SIZE_T length, bool write,
                                  std::vector<std::shared_ptr<Block>>* blocks) const {
    ULONG_PTR pos = address;
    const ULONG_PTR end = address + length;
    while (pos < end) {
        auto it = ranges_.upper_bound(pos);
        if (it == ranges_.begin()) return false;
        --it;
        const ULONG_PTR range_end = it->first + it->second.bytes;
        if (pos >= range_end || (write && !it->second.writable)) return false;
        if (blocks && it->second.block) blocks->push_back(it->second.block);
        pos = range_end;
    }
    return true;
}

bool LocalProcess::valid_user_memory(ULONG_PTR address, SIZE_T length, bool write) {
    std::lock_guard g(lock_);
    return covered_locked(address, length, write, nullptr);
}

std::unique_ptr<UserLock> LocalProcess::lock_user_memory(ULONG_PTR address, SIZE_T length, bool write) {
    std::vector<std::shared_ptr<Block>> blocks;
    std::lock_guard g(lock_);
    if (!covered_locked(address, length, write, &blocks)) return nullptr;
    std::vector<std::shared_ptr<void>> keep(blocks.begin(), blocks.end());
    return std::make_unique<LocalLock>(reinterpret_cast<void*>(address), std::move(keep));
}

NTSTATUS map_pages_in_host(uint64_t physical, SIZE_T bytes, bool writable, ULONG_PTR desired, ULONG_PTR* base) {
    auto& pm = machine::physical_memory();
    const int prot = PROT_READ | (writable ? PROT_WRITE : 0);
    const int flags = MAP_SHARED | (desired ? MAP_FIXED_NOREPLACE : 0);
    void* want = reinterpret_cast<void*>(desired);
    void* p = mmap(want, bytes, prot, flags, pm.fd(), static_cast<off_t>(pm.file_offset(physical)));
    if (p == MAP_FAILED) return errno == EEXIST ? STATUS_CONFLICTING_ADDRESSES : STATUS_INSUFFICIENT_RESOURCES;
    if (desired && p != want) {  // a kernel that ignores the flag treats the address as a hint
        munmap(p, bytes);
        return STATUS_CONFLICTING_ADDRESSES;
    }
    *base = reinterpret_cast<ULONG_PTR>(p);
    return STATUS_SUCCESS;
}

bool unmap_pages_in_host(ULONG_PTR base, SIZE_T bytes, bool revoked) {
    void* p = reinterpret_cast<void*>(base);
    const int reserve = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE;
    if (revoked && mmap(p, bytes, PROT_NONE, reserve, -1, 0) != MAP_FAILED) return true;
    munmap(p, bytes);
    return false;
}

NTSTATUS LocalProcess::map_pages(uint64_t physical, SIZE_T bytes, bool writable, ULONG_PTR desired,
                                 ULONG_PTR* base) {
    return map_pages_in_host(physical, bytes, writable, desired, base);
}

void LocalProcess::unmap_pages(ULONG_PTR base, SIZE_T bytes, bool revoked) {
    if (unmap_pages_in_host(base, bytes, revoked)) {
        std::lock_guard g(lock_);
        reserved_.emplace_back(reinterpret_cast<void*>(base), bytes);
    }
}

void LocalProcess::release_address_space() {
    std::map<ULONG_PTR, Range> ranges;
    std::vector<std::pair<void*, SIZE_T>> reserved;
    {
        std::lock_guard g(lock_);
        released_ = true;
        ranges.swap(ranges_);
        reserved.swap(reserved_);
    }
    for (auto& [p, n] : reserved) munmap(p, n);
}

}  // namespace kernel

// ---------------------------------------------------------------- Windows calls

PEPROCESS PsInitialSystemProcess = kernel::system_process().eprocess();

PEPROCESS PsGetCurrentProcess() { return kernel::current_process().eprocess(); }
PEPROCESS IoGetCurrentProcess() { return kernel::current_process().eprocess(); }
HANDLE PsGetCurrentProcessId() { return reinterpret_cast<HANDLE>(kernel::current_process().id()); }
HANDLE PsGetProcessId(PEPROCESS Process) { return reinterpret_cast<HANDLE>(Process->UniqueProcessId); }

void KeStackAttachProcess(PRKPROCESS Process, PRKAPC_STATE ApcState) {
    kernel::require_irql_at_most(DISPATCH_LEVEL, "KeStackAttachProcess");
    std::shared_ptr<kernel::Process> target = kernel::process_of(Process);
    if (!target)
        kernel::bug_check(INVALID_PROCESS_ATTACH_ATTEMPT, "KeStackAttachProcess to a process object that is gone",
                          reinterpret_cast<ULONG_PTR>(Process));
    *ApcState = KAPC_STATE{};
    ApcState->Process = PsGetCurrentProcess();
    kernel::t_attaches.push_back({ApcState, std::move(kernel::t_current)});
    kernel::t_current = std::move(target);
}

void KeUnstackDetachProcess(PRKAPC_STATE ApcState) {
    auto& stack = kernel::t_attaches;
    if (stack.empty() || stack.back().state != ApcState)
        kernel::bug_check(INVALID_PROCESS_DETACH_ATTEMPT,
                          "KeUnstackDetachProcess with a state that is not the thread's last attach",
                          reinterpret_cast<ULONG_PTR>(ApcState));
    kernel::t_current = std::move(stack.back().previous);
    stack.pop_back();
}
