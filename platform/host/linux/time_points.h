// SPDX-License-Identifier: MIT
// Timestamps of the Linux machine's steps for the benchmark in the guest:
// with OS2_LINUX_TIMES set to a file, each point appends one line,
// "NANOSECONDS CPU NAME": the time on CLOCK_MONOTONIC and the processor time
// the calling thread has had, in nanoseconds. A thread of their own writes
// the lines, about 200 ms after the first of a batch, so that the steps they
// time do not pay for the writes. Without the setting a point costs a test.
#pragma once

#include <string>

bool TimePointsOn();
void TimePoint(const std::string& name);
