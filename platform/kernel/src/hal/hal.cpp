// Device memory spaces, their mappings and the register access routines.
#include "kernel/hal.h"
#include "kernel/hal_control.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "kernel/bugcheck.h"

namespace kernel::hal {
namespace {

constexpr ULONG INVALID_DRIVER_HANDLING = 0x000000C9;

struct Space {
    IoSpace space;
    std::atomic<bool> decoded{true};
};

struct Mapping {
    uintptr_t address = 0;
    uint64_t length = 0;
    uint64_t physical = 0;
    std::shared_ptr<Space> space;
};

struct State {
    std::shared_mutex lock;
    std::vector<std::shared_ptr<Space>> spaces;
    std::vector<Mapping> mappings;
};

State& state() {
    static State* s = new State;
    return *s;
}

// The mapping that holds [address, address + size), or nullptr (shared lock held).
const Mapping* find_mapping(const volatile void* address, unsigned size) {
    const auto a = reinterpret_cast<uintptr_t>(address);
    for (const Mapping& m : state().mappings)
        if (a >= m.address && a + size <= m.address + m.length) return &m;
    return nullptr;
}

uint32_t read_io(const volatile void* address, unsigned size, bool* handled) {
    std::shared_lock g(state().lock);
    const Mapping* m = find_mapping(address, size);
    if (!m) {
        *handled = false;
        return 0;
    }
    *handled = true;
    if (!m->space->decoded.load(std::memory_order_acquire)) return size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
    const uint64_t offset = reinterpret_cast<uintptr_t>(address) - m->address + (m->physical - m->space->space.physical);
    std::shared_ptr<IoSpaceHandler> h = m->space->space.handler;
    g.unlock();
    return h->io_read(offset, size);
}

bool write_io(volatile void* address, unsigned size, uint32_t value) {
    std::shared_lock g(state().lock);
    const Mapping* m = find_mapping(address, size);
    if (!m) return false;
    if (!m->space->decoded.load(std::memory_order_acquire)) return true;
    const uint64_t offset = reinterpret_cast<uintptr_t>(address) - m->address + (m->physical - m->space->space.physical);
    std::shared_ptr<IoSpaceHandler> h = m->space->space.handler;
    g.unlock();
    h->io_write(offset, size, value);
    return true;
}

}  // namespace

bool register_io_space(const IoSpace& space) {
    if (!space.length || !space.backing || !space.handler) return false;
    State& s = state();
    std::unique_lock g(s.lock);
    for (const auto& e : s.spaces)
        if (space.physical < e->space.physical + e->space.length && e->space.physical < space.physical + space.length)
            return false;
    auto sp = std::make_shared<Space>();
    sp->space = space;
    s.spaces.push_back(std::move(sp));
    return true;
}

void unregister_io_space(uint64_t physical) {
    State& s = state();
    std::unique_lock g(s.lock);
    auto it = std::find_if(s.spaces.begin(), s.spaces.end(), [&](auto& e) { return e->space.physical == physical; });
    if (it == s.spaces.end()) return;
    (*it)->decoded.store(false, std::memory_order_release);
    s.spaces.erase(it);
}

std::vector<MappingInfo> mappings() {
    State& s = state();
    std::shared_lock g(s.lock);
    std::vector<MappingInfo> out;
    for (const Mapping& m : s.mappings)
        out.push_back(MappingInfo{m.physical, m.length, reinterpret_cast<void*>(m.address)});
    return out;
}

void reset() {
    State& s = state();
    std::unique_lock g(s.lock);
    s.mappings.clear();
    s.spaces.clear();
}

}  // namespace kernel::hal

using namespace kernel::hal;

PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE) {
    kernel::require_irql_at_most(DISPATCH_LEVEL, "MmMapIoSpace");
    const uint64_t pa = static_cast<uint64_t>(PhysicalAddress.QuadPart);
    if (!NumberOfBytes) return nullptr;
    State& s = state();
    std::unique_lock g(s.lock);
    for (const auto& sp : s.spaces) {
        const IoSpace& io = sp->space;
        if (pa >= io.physical && pa + NumberOfBytes <= io.physical + io.length) {
            Mapping m;
            m.address = reinterpret_cast<uintptr_t>(io.backing) + (pa - io.physical);
            m.length = NumberOfBytes;
            m.physical = pa;
            m.space = sp;
            s.mappings.push_back(m);
            return reinterpret_cast<PVOID>(m.address);
        }
    }
    return nullptr;
}

void MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes) {
    kernel::require_irql_at_most(DISPATCH_LEVEL, "MmUnmapIoSpace");
    State& s = state();
    std::unique_lock g(s.lock);
    auto it = std::find_if(s.mappings.begin(), s.mappings.end(), [&](const Mapping& m) {
        return m.address == reinterpret_cast<uintptr_t>(BaseAddress) && m.length == NumberOfBytes;
    });
    if (it == s.mappings.end()) {
        g.unlock();
        kernel::bug_check(INVALID_DRIVER_HANDLING, "MmUnmapIoSpace of a range that is not mapped",
                          reinterpret_cast<ULONG_PTR>(BaseAddress), NumberOfBytes);
    }
    s.mappings.erase(it);
}

namespace {
template <class T>
T read_register(volatile T* r) {
    bool handled = false;
    const uint32_t v = read_io(r, sizeof(T), &handled);
    if (handled) return static_cast<T>(v);
    return __atomic_load_n(r, __ATOMIC_SEQ_CST);
}
template <class T>
void write_register(volatile T* r, T value) {
    if (!write_io(r, sizeof(T), value)) __atomic_store_n(r, value, __ATOMIC_SEQ_CST);
}
}  // namespace

UCHAR READ_REGISTER_UCHAR(volatile UCHAR* Register) { return read_register(Register); }
USHORT READ_REGISTER_USHORT(volatile USHORT* Register) { return read_register(Register); }
ULONG READ_REGISTER_ULONG(volatile ULONG* Register) { return read_register(Register); }
void WRITE_REGISTER_UCHAR(volatile UCHAR* Register, UCHAR Value) { write_register(Register, Value); }
void WRITE_REGISTER_USHORT(volatile USHORT* Register, USHORT Value) { write_register(Register, Value); }
void WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value) { write_register(Register, Value); }

void READ_REGISTER_BUFFER_ULONG(volatile ULONG* Register, PULONG Buffer, ULONG Count) {
    for (ULONG i = 0; i < Count; ++i) Buffer[i] = read_register(Register + i);
}

void WRITE_REGISTER_BUFFER_ULONG(volatile ULONG* Register, PULONG Buffer, ULONG Count) {
    for (ULONG i = 0; i < Count; ++i) write_register(Register + i, Buffer[i]);
}
