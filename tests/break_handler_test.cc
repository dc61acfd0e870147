// SPDX-License-Identifier: MIT
// The break handler passes on every exception that is not a signal.
#include <gtest/gtest.h>

#include "daemon/velmorand.h"

namespace {

TEST(BreakHandler, PassesOnTrapsAndOtherExceptionsUntouched) {
  for (ULONG number : {0xC0000005u /* access violation */, 0xC000009Bu /* integer divide by zero */, 0u}) {
    EXCEPTIONREPORTRECORD report{};
    report.ExceptionNum = number;
    EXPECT_EQ(BreakHandler(&report, nullptr, nullptr, nullptr), XCPT_CONTINUE_SEARCH);
    EXPECT_EQ(stopRequested, 0);
  }
}

}  // namespace
