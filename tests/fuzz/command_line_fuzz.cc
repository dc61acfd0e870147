// SPDX-License-Identifier: MIT
// Fuzzes the option scanner and the command-line step over arbitrary
// argument vectors. The input is the arguments after the program's name,
// each ended by a NUL byte. A first byte of 0x01 instead hands the first
// argument to the scanner as its option string, so that the scanner is also
// tried on option strings of every shape.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "daemon/command_line.h"
#include "daemon/velmorand.h"
#include "tests/fresh_command_line.h"
#include "tests/fuzz/finding.h"

namespace {

// Each argument in a heap block of its own and of its exact size, so that a
// read past its NUL is caught.
struct Arguments {
  std::vector<std::unique_ptr<char[]>> storage;
  std::vector<char*> argv;

  void Add(const char* text, std::size_t length) {
    storage.emplace_back(new char[length + 1]);
    std::memcpy(storage.back().get(), text, length);
    storage.back()[length] = '\0';
  }
  void Seal() {
    for (auto& a : storage) argv.push_back(a.get());
    argv.push_back(nullptr);
  }
  bool Owns(const char* p) const {
    for (const auto& a : storage) {
      if (p >= a.get() && p <= a.get() + std::strlen(a.get())) return true;
    }
    return false;
  }
  int count() const { return static_cast<int>(argv.size()) - 1; }
};

std::vector<std::string> Split(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> pieces;
  const char* text = reinterpret_cast<const char*>(data);
  std::size_t start = 0;
  for (std::size_t i = 0; i < size; i++) {
    if (data[i] == 0) {
      pieces.emplace_back(text + start, i - start);
      start = i + 1;
    }
  }
  if (start < size) pieces.emplace_back(text + start, size - start);
  return pieces;
}

Arguments Vector(const std::vector<std::string>& pieces, std::size_t from) {
  Arguments arguments;
  arguments.Add("velmorand.exe", 13);
  for (std::size_t i = from; i < pieces.size(); i++) arguments.Add(pieces[i].data(), pieces[i].size());
  arguments.Seal();
  return arguments;
}

// Every argument holds at most one letter per character; one call per
// letter, one per argument and the last: more calls means the scan loops.
std::size_t CallBound(const Arguments& arguments) {
  std::size_t bound = 2;
  for (const auto& a : arguments.storage) bound += std::strlen(a.get()) + 1;
  return bound;
}

void ScanDirectly(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> pieces = Split(data, size);
  if (pieces.empty()) return;
  const std::string& options = pieces.front();
  Arguments arguments = Vector(pieces, 1);

  ResetScannerState();
  std::size_t calls = 0;
  std::int32_t lastIndex = scanner::optind;
  for (;;) {
    if (++calls > CallBound(arguments)) Finding("the scanner does not come to an end");
    int letter = scanner::NextOption(arguments.count(), arguments.argv.data(), options.c_str());
    if (scanner::optind < lastIndex || scanner::optind > arguments.count() + 1)
      Finding("optind out of range");
    lastIndex = scanner::optind;
    if (scanner::optpos < 1) Finding("optpos below 1");
    if (letter == -1) break;
    if (letter < 0 || letter > 255) Finding("a letter out of range");
    if (letter != '?' && options.find(static_cast<char>(letter)) == std::string::npos) {
      Finding("a letter that is not in the option string");
    }
    if (scanner::optarg != nullptr && !arguments.Owns(scanner::optarg))
      Finding("optarg outside the arguments");
  }
}

void ApplyStep(const std::uint8_t* data, std::size_t size) {
  Arguments arguments = Vector(Split(data, size), 0);

  ResetScannerState();
  settings = Settings{};
  bool started = ApplyCommandLine(arguments.count(), arguments.argv.data()) == CommandLine::kRun;
  if (scanner::optind < 1 || scanner::optind > arguments.count() + 1) Finding("optind out of range");
  if (!started) return;
  // The log name is the argument's own text, never a copy.
  if (settings.logName != nullptr && !arguments.Owns(settings.logName)) Finding("logName is not an argument");
  for (int flag : {settings.noBeep, settings.refreshAtStartup, settings.checkDirty}) {
    if (flag != 0 && flag != 1) Finding("a flag that is neither 0 nor 1");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] == 0x01) {
    ScanDirectly(data + 1, size - 1);
  } else {
    ApplyStep(data, size);
  }
  return 0;
}
