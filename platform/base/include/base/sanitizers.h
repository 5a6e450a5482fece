// The sanitizer a translation unit is built with, by gcc's macros or
// clang's feature tests: ZX_ASAN (AddressSanitizer), ZX_TSAN
// (ThreadSanitizer).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define ZX_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define ZX_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(ZX_ASAN)
#define ZX_ASAN 1
#endif
#if __has_feature(thread_sanitizer) && !defined(ZX_TSAN)
#define ZX_TSAN 1
#endif
#endif
