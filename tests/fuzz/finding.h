// SPDX-License-Identifier: MIT
// How every fuzz target reports what it found: one line on standard error,
// then an abort, for which libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

[[noreturn]] inline void Finding(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}
