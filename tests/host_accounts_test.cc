// SPDX-License-Identifier: MIT
// The one lookup of users and groups: an entry of any size the rule takes
// is found, by every caller, and the media group's id is the one the
// settings file was checked against.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/host/kernel/accounts.h"
#include "platform/host/linux/settings.h"
#include "tests/harness.h"

namespace {

namespace fs = std::filesystem;

constexpr gid_t kCrowdGid = 61990;

// Runs body in a child whose /etc/group is the system's with lines added,
// bind-mounted in a mount namespace of the child's own. The exit code.
int WithGroupLines(const std::string& lines, const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    alarm(60);
    char folder[] = "/tmp/velmorand-accounts-XXXXXX";
    if (mkdtemp(folder) == nullptr) _exit(90);
    std::string groups = std::string(folder) + "/group";
    {
      std::ifstream system("/etc/group", std::ios::binary);
      std::ofstream out(groups, std::ios::binary);
      out << system.rdbuf() << lines << '\n';
      if (!out) _exit(91);
    }
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(groups.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
      _exit(92);
    int code = body();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    _exit(code & 0xFF);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// "velmorand-crowd:x:61990:member000000,member000001,...": past 1 MiB.
std::string CrowdLine() {
  std::string line = "velmorand-crowd:x:" + std::to_string(kCrowdGid) + ":";
  for (int i = 0; line.size() <= (std::size_t{3} << 19); i++) {
    char name[24];
    std::snprintf(name, sizeof name, "%smember%06d", i == 0 ? "" : ",", i);
    line += name;
  }
  return line;
}

TEST(HostAccounts, FindsUsersAndGroupsByNameAndId) {
  UserAccount root;
  ASSERT_TRUE(FindUserById(0, &root));
  EXPECT_EQ(root.name, "root");
  UserAccount byName;
  ASSERT_TRUE(FindUser("root", &byName));
  EXPECT_EQ(byName.uid, 0u);
  EXPECT_EQ(byName.home, root.home);
  EXPECT_FALSE(GroupsOfUser(byName).empty());
  gid_t gid = 1;
  ASSERT_TRUE(FindGroup("root", &gid));
  EXPECT_EQ(gid, 0u);
  UserAccount none;
  EXPECT_FALSE(FindUser("velmorand-no-such-user", &none));
  EXPECT_FALSE(FindGroup("velmorand-no-such-group", &gid));
}

// A directory-backed group of many members can be megabytes long: the
// settings file's check finds it, and the mounts get its id, never root's.
TEST(HostAccounts, AGroupPastAMebibyteIsFoundAndIsTheMediaGroup) {
  SKIP_IF_MISSING(MissingOwnMountNamespace());
  std::string line = CrowdLine();
  ASSERT_GT(line.size(), std::size_t{1} << 20);
  // A small group beside it tells whether /etc/group is read at all.
  int code = WithGroupLines("velmorand-probe:x:61991:\n" + line, [] {
    gid_t gid = 0;
    if (!FindGroup("velmorand-probe", &gid)) return 77;
    if (!FindGroup("velmorand-crowd", &gid) || gid != kCrowdGid) return 1;
    char settings[] = "/tmp/velmorand-crowd-settings-XXXXXX";
    int fd = mkstemp(settings);
    std::string text = "[mount]\ngroup = velmorand-crowd\n";
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        fchmod(fd, 0644) != 0 || close(fd) != 0)
      return 2;
    setenv("OS2_LINUX_SETTINGS", settings, 1);
    linux_settings::LinuxSettings in;
    APIRET rc = linux_settings::MachineSettings(&in);
    unlink(settings);
    if (rc != NO_ERROR || in.mediaGroup != "velmorand-crowd") return 3;
    return linux_settings::MediaGroupId(in) == kCrowdGid ? 0 : 4;
  });
  if (code == 77) GTEST_SKIP() << "the system's groups do not come from /etc/group";
  EXPECT_EQ(code, 0);
}

}  // namespace
