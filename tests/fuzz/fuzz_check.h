// A check inside a fuzz target: a failure aborts with its line, which
// libFuzzer reports as a crash and keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

#define check(ok) \
    do { \
        if (!(ok)) { \
            std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #ok); \
            std::abort(); \
        } \
    } while (0)
