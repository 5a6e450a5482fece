#include "machine_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "base/machine_root.h"
#include "base/ntstatus.h"
#include "base/types.h"

namespace win32::state {

bool area(std::u16string_view name, std::shared_ptr<Store>* store, KeyId* key) {
    if (!NT_SUCCESS(machine::registry::acquire_current(store))) return false;
    machine::registry::CreateOptions o;
    o.is_volatile = true;
    o.create_intermediate = true;
    bool created = false;
    return NT_SUCCESS((*store)->create((*store)->root(), std::u16string(u"Simulated\\") + std::u16string(name), o,
                                       key, &created));
}

DWORD get_dword(Store& s, KeyId k, std::u16string_view name, DWORD fallback) {
    machine::registry::Value v;
    if (!NT_SUCCESS(s.query_value(k, name, &v)) || v.data.size() != 4) return fallback;
    DWORD d;
    std::memcpy(&d, v.data.data(), 4);
    return d;
}

void set_dword(Store& s, KeyId k, std::u16string_view name, DWORD v) { s.set_value(k, name, REG_DWORD, &v, 4); }

uint64_t get_qword(Store& s, KeyId k, std::u16string_view name, uint64_t fallback) {
    machine::registry::Value v;
    if (!NT_SUCCESS(s.query_value(k, name, &v)) || v.data.size() != 8) return fallback;
    uint64_t d;
    std::memcpy(&d, v.data.data(), 8);
    return d;
}

void set_qword(Store& s, KeyId k, std::u16string_view name, uint64_t v) { s.set_value(k, name, REG_QWORD, &v, 8); }

std::u16string get_string(Store& s, KeyId k, std::u16string_view name) {
    machine::registry::Value v;
    if (!NT_SUCCESS(s.query_value(k, name, &v)) || v.type != REG_SZ) return {};
    std::u16string r(v.data.size() / 2, u'\0');
    std::memcpy(r.data(), v.data.data(), r.size() * 2);
    while (!r.empty() && r.back() == u'\0') r.pop_back();
    return r;
}

void set_string(Store& s, KeyId k, std::u16string_view name, std::u16string_view v) {
    std::u16string t(v);
    s.set_value(k, name, REG_SZ, t.c_str(), (t.size() + 1) * 2);
}

namespace {
std::recursive_mutex& local() {
    static auto* m = new std::recursive_mutex;
    return *m;
}
thread_local int depth = 0;
}  // namespace

Lock::Lock() {
    local().lock();
    if (depth++ > 0) return;
    const std::string path = (base::machine_root() / "machine-state.lock").string();
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}

Lock::~Lock() {
    if (--depth == 0 && fd_ >= 0) {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    local().unlock();
}

}  // namespace win32::state
