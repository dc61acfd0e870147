// SPDX-License-Identifier: MIT
// The harness itself: a daemon that cannot be started fails the test case at
// once, naming the program and the reason, instead of leaving every later
// wait to run out. Its time limit in CTest is a few seconds, well below
// one wait of the harness.
#include "tests/harness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace {

struct Unstartable {
  const char* name;
  const char* bytes;  // nullptr: no such file
  mode_t mode;
  int reason;
};

class HarnessStart : public testing::TestWithParam<Unstartable> {};

TEST_P(HarnessStart, FailsAtOnceNamingTheProgramAndTheReason) {
  SimMachine machine;
  std::string program = machine.folder() + "/" + GetParam().name;
  if (GetParam().bytes != nullptr) {
    WriteFile(program, GetParam().bytes);
    chmod(program.c_str(), GetParam().mode);
  }
  std::string expected = "cannot start " + program + ": " + std::strerror(GetParam().reason);
  try {
    Daemon daemon(machine, {}, {}, "", false, program);
    ADD_FAILURE() << "the harness started " << program;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, HarnessStart,
    testing::Values(Unstartable{"missing", nullptr, 0, ENOENT},
                    // An ELF of another machine, as a cross-built daemon is without binfmt_misc.
                    Unstartable{"foreign",
                                "\x7f"
                                "ELF\x02\x01\x01\x00 not for this machine\n",
                                0755, ENOEXEC},
                    // Without any execute bit not even root may run it.
                    Unstartable{"not-executable", "#!/bin/sh\nexit 0\n", 0644, EACCES}),
    [](const testing::TestParamInfo<Unstartable>& each) {
      std::string name = each.param.name;
      for (char& c : name) c = c == '-' ? '_' : c;
      return name;
    });

TEST(HarnessStart, AWorkingFolderThatIsNotThereIsNamedToo) {
  SimMachine machine;
  std::string missing = machine.folder() + "/no-such-folder";
  try {
    Daemon daemon(machine, {"-n"}, {}, missing);
    ADD_FAILURE() << "the harness started the daemon in " << missing;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              std::string("cannot start ") + VELMORAND_BINARY + ": chdir: " + std::strerror(ENOENT));
  }
}

}  // namespace
