// SPDX-License-Identifier: Apache-2.0
// A case run in a child process: the test program started again for this test alone (by
// GoogleTest's death-test machinery), so that where a fault used to crash or hang, the test
// fails without taking the rest of the program with it.
//
// The child exits with 0 when the case ran to its end with no failed expectation, and with
// 1 after printing the failures to standard error, which the parent shows; a case still
// running after the deadline is a hang (exit 1 and a line), a crash is a signal. Anything
// but 0 fails the test in the parent.
#ifndef PC_TESTS_CHILDRUN_H
#define PC_TESTS_CHILDRUN_H

#include "support/testutil.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace pctest {

// In the child: runs the case and exits with what came of it.
[[noreturn]] inline void RunCaseAndExit(const char* lpszWhat, const std::function<void()>& fnCase,
                                        std::chrono::milliseconds timeout) {
    ::testing::TestPartResultArray results;
    {
        // The child reports to no listener: its failures are collected and printed here.
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
        RunWithDeadline(fnCase, lpszWhat, timeout);
    }
    int nFailed = 0;
    for (int i = 0; i < results.size(); ++i) {
        const ::testing::TestPartResult& result = results.GetTestPartResult(i);
        if (!result.failed())
            continue;
        ++nFailed;
        std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?",
                     result.line_number(), result.message());
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(nFailed ? 1 : 0);
}

inline void RunInChild(const char* lpszWhat, const std::function<void()>& fnCase,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) {
    // A fresh program, not a fork of this one with its threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunCaseAndExit(lpszWhat, fnCase, timeout), ::testing::ExitedWithCode(0), "")
        << lpszWhat;
}

} // namespace pctest

#endif // PC_TESTS_CHILDRUN_H
