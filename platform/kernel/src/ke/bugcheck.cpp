#include "kernel/bugcheck.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace kernel {
namespace {

std::atomic<BugCheckMode> g_mode{BugCheckMode::abort};

struct CrashRecord {
    std::mutex lock;
    std::optional<BugCheck> first;
};

CrashRecord& crash() {
    static CrashRecord* c = new CrashRecord;
    return *c;
}

struct Name {
    ULONG code;
    const char* name;
};

constexpr Name kNames[] = {
    {IRQL_NOT_GREATER_OR_EQUAL, "IRQL_NOT_GREATER_OR_EQUAL"},
    {IRQL_NOT_LESS_OR_EQUAL, "IRQL_NOT_LESS_OR_EQUAL"},
    {MAXIMUM_WAIT_OBJECTS_EXCEEDED, "MAXIMUM_WAIT_OBJECTS_EXCEEDED"},
    {SPIN_LOCK_ALREADY_OWNED, "SPIN_LOCK_ALREADY_OWNED"},
    {SPIN_LOCK_NOT_OWNED, "SPIN_LOCK_NOT_OWNED"},
    {THREAD_NOT_MUTEX_OWNER, "THREAD_NOT_MUTEX_OWNER"},
    {REFERENCE_BY_POINTER, "REFERENCE_BY_POINTER"},
    {KMODE_EXCEPTION_NOT_HANDLED, "KMODE_EXCEPTION_NOT_HANDLED"},
    {SYSTEM_THREAD_EXCEPTION_NOT_HANDLED, "SYSTEM_THREAD_EXCEPTION_NOT_HANDLED"},
    {BAD_POOL_CALLER, "BAD_POOL_CALLER"},
    {IRQL_UNEXPECTED_VALUE, "IRQL_UNEXPECTED_VALUE"},
};

}  // namespace

void set_bug_check_mode(BugCheckMode mode) { g_mode.store(mode); }
BugCheckMode bug_check_mode() { return g_mode.load(); }

const char* bug_check_name(ULONG code) {
    for (const Name& n : kNames)
        if (n.code == code) return n.name;
    return "";
}

std::string bug_check_text(ULONG code, const std::string& rule) {
    char num[16];
    std::snprintf(num, sizeof num, "0x%08X", code);
    const char* name = bug_check_name(code);
    std::string text = *name ? std::string(name) + " (" + num + ")" : std::string("BUG CHECK ") + num;
    if (!rule.empty()) text += ": " + rule;
    return text;
}

void bug_check(ULONG code, const std::string& rule, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
    BugCheck b(code, {p1, p2, p3, p4}, bug_check_text(code, rule));
    if (g_mode.load() == BugCheckMode::raise) throw b;
    std::fprintf(stderr, "*** STOP: %s\n    parameters 0x%zX 0x%zX 0x%zX 0x%zX\n", b.what(),
                 static_cast<size_t>(p1), static_cast<size_t>(p2), static_cast<size_t>(p3), static_cast<size_t>(p4));
    std::fflush(stderr);
    std::abort();
}

std::string irql_name(KIRQL irql) {
    switch (irql) {
    case 0: return "PASSIVE_LEVEL";
    case 1: return "APC_LEVEL";
    case 2: return "DISPATCH_LEVEL";
    case 13: return "CLOCK_LEVEL";
    case 15: return "HIGH_LEVEL";
    default: return "IRQL " + std::to_string(irql);
    }
}

std::optional<BugCheck> machine_crash() {
    auto& c = crash();
    std::lock_guard g(c.lock);
    return c.first;
}

void record_crash(const BugCheck& b) {
    auto& c = crash();
    std::lock_guard g(c.lock);
    if (!c.first) c.first = b;
}

void clear_crash() {
    auto& c = crash();
    std::lock_guard g(c.lock);
    c.first.reset();
}

}  // namespace kernel

void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR BugCheckParameter1, ULONG_PTR BugCheckParameter2,
                  ULONG_PTR BugCheckParameter3, ULONG_PTR BugCheckParameter4) {
    kernel::bug_check(BugCheckCode, "KeBugCheckEx called", BugCheckParameter1, BugCheckParameter2,
                      BugCheckParameter3, BugCheckParameter4);
}

void KeBugCheck(ULONG BugCheckCode) { kernel::bug_check(BugCheckCode, "KeBugCheck called"); }
