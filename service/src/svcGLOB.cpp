#include "service/svcGLOB.h"

#include <atomic>
#include <cstdarg>
#include <cwchar>
#include <mutex>
#include <vector>

namespace {
std::atomic<TLogProc> g_sink{svcDiscardLog};
std::mutex g_app_lock;
std::wstring g_app;

std::wstring vformat(const wchar_t* f, va_list ap) {
    std::vector<wchar_t> buf(512);
    for (;;) {
        va_list copy;
        va_copy(copy, ap);
        const int n = std::vswprintf(buf.data(), buf.size(), f, copy);
        va_end(copy);
        if (n >= 0 && static_cast<size_t>(n) < buf.size()) return std::wstring(buf.data(), static_cast<size_t>(n));
        if (buf.size() > (1u << 20)) return f;
        buf.resize(buf.size() * 4);
    }
}
}  // namespace

void svcDiscardLog(const std::wstring&) {}
TLogProc svcLogSink() { return g_sink.load(); }
void svcSetLogSink(TLogProc Sink) { g_sink.store(Sink ? Sink : svcDiscardLog); }

void svcLog(const wchar_t* Format, ...) {
    va_list ap;
    va_start(ap, Format);
    const std::wstring t = vformat(Format, ap);
    va_end(ap);
    g_sink.load()(t);
}

std::wstring svcFormat(const wchar_t* Format, ...) {
    va_list ap;
    va_start(ap, Format);
    std::wstring t = vformat(Format, ap);
    va_end(ap);
    return t;
}

std::wstring svcManagerApp() {
    std::lock_guard g(g_app_lock);
    return g_app;
}
void svcSetManagerApp(const std::wstring& Path) {
    std::lock_guard g(g_app_lock);
    g_app = Path;
}
