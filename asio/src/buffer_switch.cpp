#include "buffer_switch.h"

#include <cstring>

#include <windows.h>

namespace dvasio {

// What the creator and the thread share; it lives as long as either holds
// it, so an init that timed out never races the thread's events.
struct ThreadBlock {
    ~ThreadBlock() {
        if (answered) CloseHandle(answered);
        if (shutdown) CloseHandle(shutdown);
        if (thread) CloseHandle(thread);
    }
    HANDLE answered = nullptr;  // auto-reset: the thread has its init answer
    HANDLE shutdown = nullptr;  // manual-reset: end the thread
    HANDLE thread = nullptr;
    DWORD thread_id = 0;
    HANDLE device = nullptr;
    std::vector<uint8_t> request;
    BufferSwitchSink* sink = nullptr;
    std::atomic<DWORD> result{kThreadNoAnswer};
    std::atomic<int> phase{0};  // 0 waiting, 1 answered, 2 the creator gave up
    std::atomic<bool> closing{false};
    std::atomic<unsigned> outstanding{0};
};

namespace {

constexpr int kAnswered = 1;
constexpr int kAbandoned = 2;
constexpr DWORD kReadLength = kAsioSwitchHeader + kAsioSwitchBody;

struct ReadRecord {
    OVERLAPPED overlapped;  // first: the routine gets the record from it
    HANDLE device;
    LPOVERLAPPED_COMPLETION_ROUTINE completion;
    ThreadBlock* block;
    alignas(8) uint8_t area[kReadLength];
};

std::atomic<uint64_t> g_completion_ns{0};
std::atomic<unsigned> g_live_records{0};

double counter_factor() {
    static const double factor = [] {
        LARGE_INTEGER f{};
        return QueryPerformanceFrequency(&f) && f.QuadPart > 0 ? 1e9 / static_cast<double>(f.QuadPart) : 0.0;
    }();
    return factor;
}

uint64_t now_ns() {
    LARGE_INTEGER c{};
    if (!QueryPerformanceCounter(&c)) return 0;
    return static_cast<uint64_t>(static_cast<double>(c.QuadPart) * counter_factor());
}

DWORD device_call(HANDLE device, uint32_t function, const void* in, DWORD in_size) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent) return GetLastError();
    DWORD done = 0;
    BOOL ok = DeviceIoControl(device, AsioFunctionCode(function, in != nullptr, false), const_cast<void*>(in), in_size,
                              nullptr, 0, &done, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(device, &ov, &done, TRUE);
    DWORD error = ok ? 0 : GetLastError();
    CloseHandle(ov.hEvent);
    return error;
}

void free_record(ReadRecord* r) {
    r->block->outstanding.fetch_sub(1);
    delete r;
    g_live_records.fetch_sub(1);
}

bool issue(ReadRecord* r) {
    auto* header = reinterpret_cast<ASIO_SWITCH_MSG*>(r->area);
    header->Length = kAsioSwitchBody;
    return ReadFileEx(r->device, r->area, kReadLength, &r->overlapped, r->completion) != FALSE;
}

DWORD queue_reads(ThreadBlock& b) {
    DWORD result = 0;
    for (unsigned i = 0; i < kPendingReads; ++i) {
        auto* r = new (std::nothrow) ReadRecord{};
        if (!r) {
            result = ERROR_NOT_ENOUGH_MEMORY;
            continue;
        }
        g_live_records.fetch_add(1);
        b.outstanding.fetch_add(1);
        r->device = b.device;
        r->completion = BufferSwitchCompletion;
        r->block = &b;
        if (!issue(r)) {
            result = GetLastError();
            free_record(r);
            break;
        }
    }
    return result;
}

// Cancels this thread's reads and runs their completions so that every
// record is freed. A read the driver never ends keeps its record: freeing
// it would let the completion write into freed memory.
void drain_reads(ThreadBlock& b) {
    b.closing = true;
    CancelIo(b.device);
    for (int i = 0; i < 100 && b.outstanding.load() > 0; ++i) SleepEx(50, TRUE);
}

DWORD thread_routine(LPVOID parameter) {
    std::unique_ptr<std::shared_ptr<ThreadBlock>> owner(static_cast<std::shared_ptr<ThreadBlock>*>(parameter));
    ThreadBlock& b = **owner;
    Sleep(0);
    // Sent from this thread: the driver raises the thread that initialised.
    const DWORD code = device_call(b.device, IOCTL_ASIO_INIT, b.request.data(), static_cast<DWORD>(b.request.size()));
    b.result = code;
    if (code == 0) queue_reads(b);
    int waiting = 0;
    const bool answered = b.phase.compare_exchange_strong(waiting, kAnswered);
    SetEvent(b.answered);
    if (code != 0) return 0;
    if (!answered) {
        // The creator reported a failure: undo the late success.
        drain_reads(b);
        uint64_t client = 0;
        std::memcpy(&client, b.request.data(), sizeof client);
        device_call(b.device, IOCTL_ASIO_EXIT, &client, sizeof client);
        return 0;
    }
    while (WaitForSingleObjectEx(b.shutdown, INFINITE, TRUE) == WAIT_IO_COMPLETION) {
    }
    drain_reads(b);
    return 0;
}

}  // namespace

DWORD BufferSwitchThread::Start(HANDLE device, const std::vector<uint8_t>& request, BufferSwitchSink* sink) {
    if (block_ || request.size() < sizeof(ASIO_INIT_REQUEST)) return kThreadNoAnswer;
    auto b = std::make_shared<ThreadBlock>();
    b->answered = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    b->shutdown = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!b->answered || !b->shutdown) return kThreadNoAnswer;
    b->device = device;
    b->request = request;
    b->sink = sink;
    auto* parameter = new std::shared_ptr<ThreadBlock>(b);
    b->thread = CreateThread(nullptr, kBufferSwitchStack, thread_routine, parameter, CREATE_SUSPENDED, &b->thread_id);
    if (!b->thread) {
        delete parameter;
        return kThreadNoAnswer;
    }
    ResumeThread(b->thread);
    WaitForSingleObject(b->answered, kInitAnswerMs);
    int waiting = 0;
    if (b->phase.compare_exchange_strong(waiting, kAbandoned)) return kThreadNoAnswer;
    const DWORD result = b->result.load();
    if (result == 0) block_ = std::move(b);
    return result;
}

bool BufferSwitchThread::Shutdown() {
    if (!block_) return true;
    block_->closing = true;
    SetEvent(block_->shutdown);
    bool ended = WaitForSingleObject(block_->thread, 5000) == WAIT_OBJECT_0 ||
                 WaitForSingleObject(block_->thread, 5000) == WAIT_OBJECT_0;
    block_.reset();
    return ended;
}

HANDLE BufferSwitchThread::Thread() const { return block_ ? block_->thread : nullptr; }

DWORD BufferSwitchThread::ThreadId() const { return block_ ? block_->thread_id : 0; }

unsigned BufferSwitchThread::OutstandingReads() const { return block_ ? block_->outstanding.load() : 0; }

void BufferSwitchCompletion(DWORD error, DWORD bytes, OVERLAPPED* overlapped) {
    auto* r = reinterpret_cast<ReadRecord*>(overlapped);
    ThreadBlock& b = *r->block;
    if (error != 0 || b.closing) {
        const bool failed = error != 0 && !b.closing && error != ERROR_OPERATION_ABORTED;
        free_record(r);
        if (failed) b.sink->OnReadFailed(error);
        return;
    }
    const uint64_t entry = now_ns();
    auto* message = reinterpret_cast<ASIO_SWITCH_MSG*>(r->area);
    if (bytes == kReadLength && message->Code == NTFY_ASIO_SWITCH && message->Length == kAsioSwitchBody) {
        const uint64_t last = g_completion_ns.load(std::memory_order_relaxed);
        std::memcpy(message->ClientStamps, &entry, 8);
        std::memcpy(message->ClientStamps + 8, &last, 8);
        b.sink->OnBufferSwitch(*message);
    }
    r->overlapped = OVERLAPPED{};
    if (b.closing || !issue(r)) free_record(r);
    g_completion_ns.store(now_ns() - entry, std::memory_order_relaxed);
}

uint64_t LastCompletionDuration() { return g_completion_ns.load(); }

unsigned LiveReadRecords() { return g_live_records.load(); }

void TimeCorrection::Reset() {
    ring_.fill(0);
    count_ = 0;
    index_ = 0;
    sum_ = 0;
}

uint64_t TimeCorrection::Correct(uint64_t time_ns) {
    LARGE_INTEGER c{};
    if (ns_factor_ <= 0 || !QueryPerformanceCounter(&c)) return time_ns;
    const uint64_t t = timeGetTime();
    const auto q = static_cast<uint64_t>(static_cast<double>(c.QuadPart) * ns_factor_);
    const int64_t offset = static_cast<int64_t>(t * 1000000u) - static_cast<int64_t>(q);
    if (count_ == ring_.size())
        sum_ -= ring_[index_];
    else
        ++count_;
    sum_ += offset;
    ring_[index_] = offset;
    index_ = (index_ + 1) % ring_.size();
    return time_ns + static_cast<uint64_t>(sum_ / static_cast<int64_t>(count_));
}

namespace {

struct LiveTable {
    std::mutex lock;
    std::array<IASIO*, 16> objects{};
    unsigned count = 0;
    bool installed = false;
    LPTOP_LEVEL_EXCEPTION_FILTER previous = nullptr;
};

LiveTable& live_table() {
    static LiveTable table;
    return table;
}

LONG live_table_filter(EXCEPTION_POINTERS* info) {
    LiveTable& t = live_table();
    std::array<IASIO*, 16> objects;
    LPTOP_LEVEL_EXCEPTION_FILTER previous;
    {
        std::lock_guard g(t.lock);
        objects = t.objects;
        previous = t.previous;
    }
    for (IASIO* o : objects)
        if (o) o->stop();
    return previous ? previous(info) : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

bool RegisterLiveObject(IASIO* object) {
    LiveTable& t = live_table();
    std::lock_guard g(t.lock);
    if (!t.installed) {
        t.previous = SetUnhandledExceptionFilter(live_table_filter);
        t.installed = true;
        t.objects.fill(nullptr);
        t.count = 0;
    }
    for (IASIO*& slot : t.objects)
        if (!slot) {
            slot = object;
            ++t.count;
            return true;
        }
    return false;
}

void UnregisterLiveObject(IASIO* object) {
    LiveTable& t = live_table();
    std::lock_guard g(t.lock);
    for (IASIO*& slot : t.objects)
        if (slot == object && object) {
            slot = nullptr;
            if (--t.count == 0 && t.installed) {
                SetUnhandledExceptionFilter(t.previous);
                t.installed = false;
                t.previous = nullptr;
            }
            return;
        }
}

unsigned LiveObjectCount() {
    LiveTable& t = live_table();
    std::lock_guard g(t.lock);
    return t.count;
}

}  // namespace dvasio
