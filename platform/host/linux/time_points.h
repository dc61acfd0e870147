// Timestamps of the Linux machine's steps for the benchmark in the guest:
// with OS2_LINUX_TIMES set to a file, each point appends one line,
// "NANOSECONDS NAME", on CLOCK_MONOTONIC. Without it a point costs a test.
#pragma once

#include <string>

bool TimePointsOn();
void TimePoint(const std::string& name);
