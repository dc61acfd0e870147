// SPDX-License-Identifier: MIT
// The one reading of a drive letter, which the daemon's paths, the control
// socket, the settings file, the simulated machine and the tools all use.
#include <gtest/gtest.h>

#include <string>

#include "platform/host/kernel/drive_letter.h"

namespace {

TEST(HostDriveLetter, ReadsEitherCaseWithTheColonWhereItIsRequired) {
  struct Case {
    std::string text;
    char required;  // DriveColon::kRequired
    char optional;  // DriveColon::kOptional
  };
  const Case cases[] = {
      {"E:", 'E', 'E'},    {"e:", 'E', 'E'},         {"A:", 'A', 'A'},
      {"z:", 'Z', 'Z'},    {"E", '\0', 'E'},         {"e", '\0', 'E'},
      {"", '\0', '\0'},    {":", '\0', '\0'},        {"E:\\", '\0', '\0'},
      {"EE:", '\0', '\0'}, {"EE", '\0', '\0'},       {"1:", '\0', '\0'},
      {"@:", '\0', '\0'},  {"[:", '\0', '\0'},       {"`:", '\0', '\0'},
      {"{:", '\0', '\0'},  {"\xc3\x84", '\0', '\0'}, {std::string("E\0", 2), '\0', '\0'},
      {"E;", '\0', '\0'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseDriveLetter(c.text), c.required) << c.text;
    EXPECT_EQ(ParseDriveLetter(c.text, DriveColon::kOptional), c.optional) << c.text;
  }
  EXPECT_EQ(DriveLetter('q'), 'Q');
  EXPECT_EQ(DriveLetter('*'), '\0');
}

}  // namespace
