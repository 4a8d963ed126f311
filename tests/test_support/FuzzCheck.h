#pragma once
// A fuzz target's rule: a broken one names itself on standard error before
// the abort libFuzzer reports.
#include <cstdio>
#include <cstdlib>

#define check(ok)                                                                        \
    do {                                                                                 \
        if (!(ok)) {                                                                     \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #ok);   \
            std::abort();                                                                \
        }                                                                                \
    } while (0)
