// SPDX-License-Identifier: MIT
// OS2_LINUX_ROOT, the folder a test points the whole machine at: by its
// real path for the kernel's names of mount points, as written for the
// names a user reads, and without a trailing slash in both.
#include "platform/host/linux/linux_root.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

namespace fs = std::filesystem;

TEST(LinuxRootFolder, IsTheRealPathOrAsWrittenWithoutATrailingSlash) {
  std::string folder = MakeTempFolder();
  ASSERT_FALSE(folder.empty());
  std::string real = fs::canonical(folder).string();
  fs::create_directory(folder + "/m");
  fs::create_directory_symlink(folder + "/m", folder + "/link");
  struct Case {
    const char* what;
    const char* setting;  // nullptr: unset
    std::string root;
    std::string asWritten;
  };
  const std::string m = folder + "/m/";
  const std::string link = folder + "/link";
  const std::string missing = folder + "/missing//";
  const std::vector<Case> cases = {
      {"unset: the real root", nullptr, "", ""},
      {"empty", "", "", ""},
      {"the root itself", "/", "", ""},
      {"a folder", m.c_str(), real + "/m", folder + "/m"},
      {"a link to it", link.c_str(), real + "/m", folder + "/link"},
      {"a folder not there yet", missing.c_str(), folder + "/missing", folder + "/missing"},
  };
  for (const Case& c : cases) {
    ScopedSetting setting("OS2_LINUX_ROOT", c.setting);
    EXPECT_EQ(LinuxRoot(), c.root) << c.what;
    EXPECT_EQ(LinuxRootAsWritten(), c.asWritten) << c.what;
  }
  fs::remove_all(folder);
}

}  // namespace
