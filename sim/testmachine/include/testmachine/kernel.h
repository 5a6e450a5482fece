// A booted kernel for a test that drives the driver below Win32, and the
// registry reads such a test makes:
//
//   testmachine::Kernel k;                       // virtual clock, fresh in-memory registry
//   ...
//   EXPECT_EQ(k.shutdown_text(), "");            // PnP, bus, I/O manager and kernel down
//
// The registry store is made current and given its simulated boot; pass a
// store to keep one across machines (a reboot). shutdown() removes every
// PnP device, empties the bus, stops the I/O manager, leaves the registry
// and turns the kernel off; the destructor does it when the test did not.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/keboot.h"
#include "kernel/ob.h"
#include "kernel/zwreg.h"

namespace machine::registry {
class Store;
}

namespace testmachine {

class Kernel {
public:
    explicit Kernel(const kernel::BootOptions& options = {},
                    std::shared_ptr<machine::registry::Store> registry = nullptr);
    explicit Kernel(std::shared_ptr<machine::registry::Store> registry) : Kernel(kernel::BootOptions{}, registry) {}
    ~Kernel();
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    // Ends the machine once; later calls return the same report.
    const kernel::ShutdownReport& shutdown();
    // The leak report, then a crash's text: "" when the machine ended clean.
    std::string shutdown_text();
    bool down() const { return down_; }

    const std::shared_ptr<machine::registry::Store>& registry() const { return registry_; }

    // Boot options with the host's real clock.
    static kernel::BootOptions real_time();

private:
    std::shared_ptr<machine::registry::Store> registry_;
    kernel::ShutdownReport report_;
    bool down_ = false;
};

// Registry reads through the kernel's Zw calls, as the driver's clients
// see the keys. A HANDLE returned is the caller's to ZwClose; nullptr when
// the key does not open.
namespace kreg {

struct Value {
    ULONG type = REG_NONE;
    std::vector<UCHAR> data;
};

HANDLE open(const char16_t* path, ACCESS_MASK access = KEY_READ);
HANDLE open(HANDLE parent, const char16_t* subkey, ACCESS_MASK access = KEY_READ);
// A device interface's "Device Parameters" key (of its link), or its sub-key.
HANDLE open_interface(const std::u16string& link, const char16_t* subkey = nullptr, ACCESS_MASK access = KEY_READ);
bool exists(const char16_t* path);

std::optional<Value> value(HANDLE key, const char16_t* name);
std::optional<Value> value(const char16_t* path, const char16_t* name);
// A four-byte value of type REG_DWORD.
std::optional<ULONG> dword(HANDLE key, const char16_t* name);
std::optional<ULONG> dword(const char16_t* path, const char16_t* name);
// The UTF-16 text of a value's data, up to its first NUL ("" when missing).
std::u16string text(HANDLE key, const char16_t* name);
std::u16string text(const Value& v);

// The value names of a key, in the order they were first written (none
// when the key does not exist).
std::vector<std::u16string> value_names(const char16_t* path);

}  // namespace kreg

}  // namespace testmachine
