// SPDX-License-Identifier: MIT
// The command line: the option scanner and the switches it fills the
// settings from.
#include "daemon/command_line.h"

#include <cctype>
#include <cstdint>
#include <cstring>

#include "daemon/velmorand.h"
#include "platform/textio.h"

namespace scanner {

std::int32_t optind = 1;
std::int32_t optpos = 1;
std::int32_t opterr = 1;
char* optarg = nullptr;
std::int32_t optopt = 0;

namespace {

// Exact, case-sensitive; the terminating NUL is never a match.
const char* FindLetter(const char* options, int letter) {
  for (const char* p = options; *p != '\0'; p++) {
    if (static_cast<unsigned char>(*p) == letter) return p;
  }
  return nullptr;
}

// Straight to handle 2 in three unbuffered writes: the line end stays a bare
// line feed.
void Report(const char* program, const char* what, std::size_t whatLength, int letter) {
  (void)RawWrite(2, program, std::strlen(program));
  (void)RawWrite(2, what, whatLength);
  const char tail[2] = {static_cast<char>(letter), '\n'};
  (void)RawWrite(2, tail, sizeof tail);
}

constexpr char kIllegal[] = ": illegal option -- ";
constexpr char kMissing[] = ": option requires an argument -- ";
static_assert(sizeof kIllegal - 1 == 20 && sizeof kMissing - 1 == 33);

}  // namespace

int NextOption(std::int32_t argc, char* const* argv, const char* options) {
  if (optpos == 1) {
    if (optind >= argc) return -1;
    const char* argument = argv[optind];
    if ((argument[0] != '-' && argument[0] != '/') || argument[1] == '\0') return -1;
    if (std::strcmp(argument, "--") == 0) {
      optind++;
      return -1;
    }
  }

  const char* argument = argv[optind];
  int letter = static_cast<unsigned char>(argument[optpos]);
  optopt = letter;
  const char* found = FindLetter(options, letter);

  if (letter == ':' || found == nullptr) {
    if (opterr != 0) Report(argv[0], kIllegal, sizeof kIllegal - 1, letter);
    optpos++;
    if (argument[optpos] == '\0') {
      optind++;
      optpos = 1;
    }
    return '?';
  }

  if (found[1] != ':') {
    optpos++;
    if (argument[optpos] == '\0') {
      optpos = 1;
      optind++;
    }
    optarg = nullptr;
    return letter;
  }

  if (argument[optpos + 1] != '\0') {
    optarg = argv[optind] + optpos + 1;
    optind++;
  } else {
    optind++;
    if (optind >= argc) {
      if (opterr != 0) Report(argv[0], kMissing, sizeof kMissing - 1, letter);
      optpos = 1;
      return '?';
    }
    optarg = argv[optind];
    optind++;
  }
  optpos = 1;
  return letter;
}

}  // namespace scanner

namespace {

// Decimal text to integer as atoi reads it, except that a value beyond
// 32 bits saturates instead of wrapping.
std::int32_t DecimalValue(const char* text) {
  while (std::isspace(static_cast<unsigned char>(*text)) != 0) text++;
  bool negative = *text == '-';
  if (*text == '+' || *text == '-') text++;
  constexpr std::int64_t kLimit = std::int64_t{INT32_MAX} + 1;  // magnitude of INT32_MIN
  std::int64_t magnitude = 0;
  for (; *text >= '0' && *text <= '9'; text++) {
    if (magnitude < kLimit) magnitude = magnitude * 10 + (*text - '0');
  }
  if (magnitude > kLimit) magnitude = kLimit;
  if (negative) return static_cast<std::int32_t>(-magnitude);
  return magnitude > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(magnitude);
}

void PrintUsage() {
  TextPrintf(StdOut(), "\rUSAGE: velmorand.exe [-n] [-l logname] [-t msec] [-s] [-?]\n");
  TextPrintf(StdOut(), "       -n      dont beep in speaker when device added\n");
  TextPrintf(StdOut(), "       -s      refresh LVM at startup\n");
  TextPrintf(StdOut(), "       -l      log filename (can be a pipe)\n");
  // Always the built-in default, whatever -t said before.
  TextPrintf(StdOut(), "       -t      time to wait after device detection (default=%dms)\n",
             static_cast<int>(kDefaultWaitMs));
  TextPrintf(StdOut(), "       -c      automatic check mounted device if it has dirty flag.\n");
  TextPrintf(StdOut(), "       -?      show this help\n");
}

}  // namespace

CommandLine ApplyCommandLine(int argc, char** argv) {
  for (;;) {
    int option = scanner::NextOption(argc, argv, "?nsl:t:c");
    switch (option) {
      case -1: return CommandLine::kRun;
      case 'n': settings.noBeep = 1; break;
      case 's': settings.refreshAtStartup = 1; break;
      case 'c': settings.checkDirty = 1; break;
      case 'l':
        settings.logName = scanner::optarg;  // the argument itself, not a copy
        break;
      case 't': settings.waitMs = DecimalValue(scanner::optarg); break;
      case '?':  // help asked for, or a command-line error
      default:
        PrintUsage();
        // The scanner leaves the letter it choked on; only -? itself is help.
        return scanner::optopt == '?' ? CommandLine::kHelp : CommandLine::kRejected;
    }
  }
}
