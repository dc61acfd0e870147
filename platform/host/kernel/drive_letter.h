// SPDX-License-Identifier: MIT
// How a drive letter is read, one rule for every reader: the daemon's
// paths, the control socket's requests, the settings file, the simulated
// machine's state and the tools. Either case; the letter is upper case.
#pragma once

#include <string_view>

// c as a drive letter, 'A' to 'Z'; '\0' for what is no letter.
constexpr char DriveLetter(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  return c >= 'A' && c <= 'Z' ? c : '\0';
}

// Whether the colon after the letter may be left out ("E" as well as "E:").
enum class DriveColon { kRequired, kOptional };

// "E:" or "e:" (and "E", "e" where the colon is optional) as 'E'; '\0' for
// anything else.
constexpr char ParseDriveLetter(std::string_view text, DriveColon colon = DriveColon::kRequired) {
  if (text.size() == 2 && text[1] == ':') return DriveLetter(text[0]);
  if (text.size() == 1 && colon == DriveColon::kOptional) return DriveLetter(text[0]);
  return '\0';
}
