// Bug checks: the kernel stand-in stops the machine when a rule is broken.
//
//   KeBugCheckEx(code, p1, p2, p3, p4)           as on Windows
//   kernel::bug_check(code, "rule text", p1...)  the same with our own text
//   kernel::require_irql_at_most(DISPATCH_LEVEL, "KeSetEvent");
//   kernel::require_irql_at_least(DISPATCH_LEVEL, "KeAcquireSpinLockAtDpcLevel");
//   kernel::require_passive("ZwOpenKey");
//
// The text names the code and the rule, e.g.
//   "IRQL_NOT_LESS_OR_EQUAL (0x0000000A): KeWaitForSingleObject with a time-out at DISPATCH_LEVEL"
//
// What a bug check does depends on the mode (set by kernel::boot, see
// "kernel/keboot.h"):
//   BugCheckMode::abort (default, host programs): prints the text to stderr
//     and aborts the process.
//   BugCheckMode::raise (tests): throws kernel::BugCheck, so that a test can
//     EXPECT_THROW it. A bug check on a thread the kernel runs (the DPC
//     thread, a system thread) cannot reach the test: it is recorded as the
//     machine's crash (kernel::machine_crash()) and that thread stops.
// Checks are made before any state changes, so a caught bug check leaves
// the objects as they were.
#pragma once

#include <array>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/types.h"

// Bug-check codes raised by the stand-in (Windows' values).
constexpr ULONG IRQL_NOT_GREATER_OR_EQUAL = 0x00000009;
constexpr ULONG IRQL_NOT_LESS_OR_EQUAL = 0x0000000A;
constexpr ULONG MAXIMUM_WAIT_OBJECTS_EXCEEDED = 0x0000000C;
constexpr ULONG SPIN_LOCK_ALREADY_OWNED = 0x0000000F;
constexpr ULONG SPIN_LOCK_NOT_OWNED = 0x00000010;
constexpr ULONG THREAD_NOT_MUTEX_OWNER = 0x00000011;
constexpr ULONG REFERENCE_BY_POINTER = 0x00000018;
constexpr ULONG KMODE_EXCEPTION_NOT_HANDLED = 0x0000001E;
constexpr ULONG SYSTEM_THREAD_EXCEPTION_NOT_HANDLED = 0x0000007E;
constexpr ULONG BAD_POOL_CALLER = 0x000000C2;
constexpr ULONG IRQL_UNEXPECTED_VALUE = 0x000000C8;

// KeBugCheckEx: stops the machine (see above).
[[noreturn]] void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR BugCheckParameter1, ULONG_PTR BugCheckParameter2,
                               ULONG_PTR BugCheckParameter3, ULONG_PTR BugCheckParameter4);
[[noreturn]] void KeBugCheck(ULONG BugCheckCode);

namespace kernel {

enum class BugCheckMode { abort, raise };
void set_bug_check_mode(BugCheckMode mode);
BugCheckMode bug_check_mode();

class BugCheck : public std::runtime_error {
public:
    BugCheck(ULONG code, std::array<ULONG_PTR, 4> params, const std::string& text)
        : std::runtime_error(text), code_(code), params_(params) {}
    ULONG code() const { return code_; }
    const std::array<ULONG_PTR, 4>& params() const { return params_; }
    std::string text() const { return what(); }

private:
    ULONG code_;
    std::array<ULONG_PTR, 4> params_;
};

// The name of a bug-check code ("IRQL_NOT_LESS_OR_EQUAL"), or "" when unknown.
const char* bug_check_name(ULONG code);
// "NAME (0x0000000A): rule".
std::string bug_check_text(ULONG code, const std::string& rule);

[[noreturn]] void bug_check(ULONG code, const std::string& rule, ULONG_PTR p1 = 0, ULONG_PTR p2 = 0,
                            ULONG_PTR p3 = 0, ULONG_PTR p4 = 0);

// IRQL rules. routine names the caller in the text.
void require_irql_at_most(KIRQL max, const char* routine);
void require_irql_at_least(KIRQL min, const char* routine);
inline void require_passive(const char* routine) { require_irql_at_most(0, routine); }

// "PASSIVE_LEVEL", "APC_LEVEL", "DISPATCH_LEVEL", "CLOCK_LEVEL", "HIGH_LEVEL",
// others "IRQL 5".
std::string irql_name(KIRQL irql);

// The first bug check that stopped a kernel thread (DPC or system thread)
// since boot, if any.
std::optional<BugCheck> machine_crash();
// Records a crash from a kernel thread (first one wins).
void record_crash(const BugCheck& b);

}  // namespace kernel
