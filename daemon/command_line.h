// SPDX-License-Identifier: MIT
// The option scanner behind the command line. Its state is process-wide and
// carries over from one call to the next; nothing resets it.
//
// The names are those of the classic scanner, kept in a namespace of their
// own so that they never meet the C library's variables of the same names.
#pragma once

#include <cstdint>

namespace scanner {

// Index in the argument vector of the argument being scanned.
extern std::int32_t optind;
// Position of the next option letter in that argument; 1: a new argument.
extern std::int32_t optpos;
// Nonzero: errors are reported on handle 2.
extern std::int32_t opterr;
// The argument of the option just returned, or null.
extern char* optarg;
// The option character last examined, valid or not (0 to 255).
extern std::int32_t optopt;

// Returns the next option letter, '?' for -? and for every error, or -1
// when the options are over. An argument with switches starts with '-' or
// '/'; "--" ends the options and is consumed.
int NextOption(std::int32_t argc, char* const* argv, const char* options);

}  // namespace scanner

enum class CommandLine {
  kRun,       // the settings are filled
  kHelp,      // -?: the usage text was printed
  kRejected,  // an illegal option or a missing argument: reported, then the usage text
};

// Fills the settings from the command line.
CommandLine ApplyCommandLine(int argc, char** argv);
