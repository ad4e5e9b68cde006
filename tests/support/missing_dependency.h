// A test that cannot run because something it needs is missing from this machine (node and the
// S3 test server's packages, the server binary, a namespace) skips, so that a partial install
// can still run the rest. Where CI is set the same test fails instead: a broken install must not
// pass as a clean run.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

inline bool runningInCI() {
    const char* ci = std::getenv("CI");
    if (ci == nullptr) {
        return false;
    }
    std::string_view value = ci;
    return !value.empty() && value != "0" && value != "false";
}

// Ends the test: skipped, or failed where CI is set.
#define MISSING_DEPENDENCY(why)                                             \
    do {                                                                    \
        if (runningInCI()) {                                                \
            GTEST_FAIL() << "missing test dependency (CI is set): " << why; \
        }                                                                   \
        GTEST_SKIP() << why;                                                \
    } while (0)
