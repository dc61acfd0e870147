// SPDX-License-Identifier: MIT
// How the machine reads a file: whole, or line by line for one that can be
// large, every line given, the last one even without its line feed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/linux/state_files.h"
#include "tests/harness.h"

namespace {

TEST(LinuxStateFiles, ALineReaderGetsEveryLineUntilItStops) {
  std::string folder = MakeTempFolder();
  ASSERT_FALSE(folder.empty());
  const std::string longLine(40000, 'x');  // past the reader's buffer
  struct Case {
    const char* what;
    std::string text;
    std::size_t stopAfter;  // lines taken before the reader says stop; 0 for never
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"empty", "", 0, {}},
      {"one line", "a\n", 0, {"a"}},
      {"the last line without its line feed", "a\nb", 0, {"a", "b"}},
      {"empty lines", "\n\na\n", 0, {"", "", "a"}},
      {"a line longer than a buffer", "a\n" + longLine + "\nb\n", 0, {"a", longLine, "b"}},
      {"stopped after the first", "a\nb\nc", 1, {"a"}},
  };
  for (const Case& c : cases) {
    std::string path = folder + "/file";
    WriteFile(path, c.text);
    std::vector<std::string> lines;
    EXPECT_TRUE(linux_volumes::ReadLines(path, [&](std::string_view line) {
      lines.emplace_back(line);
      return c.stopAfter == 0 || lines.size() < c.stopAfter;
    })) << c.what;
    EXPECT_EQ(lines, c.lines) << c.what;
    std::string whole;
    EXPECT_TRUE(linux_volumes::ReadWholeFile(path, &whole)) << c.what;
    EXPECT_EQ(whole, c.text) << c.what;
  }
  EXPECT_FALSE(linux_volumes::ReadLines(folder + "/missing", [](std::string_view) { return true; }));
  std::string text = "left";
  EXPECT_FALSE(linux_volumes::ReadWholeFile(folder + "/missing", &text));
  std::filesystem::remove_all(folder);
}

}  // namespace
