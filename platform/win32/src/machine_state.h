// The machine side's own volatile keys: "\Registry\Simulated\<area>", out of
// reach of the programs' registry calls, shared by every process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "machine/registry.h"

namespace win32::state {

using machine::registry::KeyId;
using machine::registry::Store;

// Opens (creating) the area's key; false when the registry is unusable.
bool area(std::u16string_view name, std::shared_ptr<Store>* store, KeyId* key);

DWORD get_dword(Store& s, KeyId k, std::u16string_view name, DWORD fallback);
void set_dword(Store& s, KeyId k, std::u16string_view name, DWORD v);
uint64_t get_qword(Store& s, KeyId k, std::u16string_view name, uint64_t fallback);
void set_qword(Store& s, KeyId k, std::u16string_view name, uint64_t v);
std::u16string get_string(Store& s, KeyId k, std::u16string_view name);
void set_string(Store& s, KeyId k, std::u16string_view name, std::u16string_view v);

// Serialises changes of the machine state between the machine's processes
// (an exclusive lock on a file in the machine root) and within this one.
class Lock {
public:
    Lock();
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace win32::state
