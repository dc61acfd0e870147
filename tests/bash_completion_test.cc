// SPDX-License-Identifier: MIT
// The shipped bash completion (packaging/bash-completion): what bash offers
// for velmorandctl, velmorand and os2sim, the letters from the daemon's list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "tests/harness.h"
#include "tests/linux_control_machine.h"
#include "tests/velmorandctl_tool.h"

namespace {

namespace fs = std::filesystem;

// What bash would offer after the words, through the shipped completion
// and bash-completion's own helpers.
std::string Completions(const std::string& folder, const std::string& words) {
  std::string script = folder + "/complete.sh";
  std::ofstream(script) << "source /usr/share/bash-completion/bash_completion\n"
                        << "source " << fs::path(SOURCE_FOLDER) / "packaging/bash-completion"
                        << "\nCOMP_WORDS=(" << words << ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                        << "COMP_LINE=\"${COMP_WORDS[*]}\"\nCOMP_POINT=${#COMP_LINE}\n"
                        << "_${COMP_WORDS[0]}\necho \"${COMPREPLY[*]}\"\n";
  RequireStartable(kTool);
  return Output("cd " + folder + " && PATH=" + fs::path(kTool).parent_path().string() + ":$PATH bash " +
                script);
}

TEST_F(LinuxEject, BashCompletesTheVerbsTheLettersInUseTheDaemonsSwitchesAndOs2simsWords) {
  if (access("/usr/share/bash-completion/bash_completion", R_OK) != 0) GTEST_SKIP() << "no bash-completion";
  Stick("a.img", "ext4", "one");
  Stick("b.img", "ext4", "two");
  ASSERT_EQ(LinuxRediscover(), NO_ERROR);
  // A simulated machine with two devices, for os2sim's own words.
  std::string sim = folder_ + "/sim";
  ASSERT_EQ(RunOs2sim(sim, {"init"}), 0);
  ASSERT_EQ(RunOs2sim(sim, {"plug", "stick"}), 0);
  ASSERT_EQ(RunOs2sim(sim, {"plug", "camera"}), 0);
  const std::pair<std::string, std::string> cases[] = {
      {"velmorandctl ''", "list info eject unmount mount monitor check-settings --help --version"},
      {"velmorandctl m", "mount monitor"},
      {"velmorandctl e", "eject"},
      {"velmorandctl eject ''", "D: E: --force"},
      {"velmorandctl eject --force ''", "D: E:"},
      {"velmorandctl eject e", ""},  // lower case is accepted, not offered
      {"velmorandctl eject D: ''", "--force"},
      {"velmorandctl eject D: --force ''", ""},
      {"velmorandctl unmount ''", "D: E: --force"},
      {"velmorandctl mount ''", "D: E:"},
      {"velmorandctl list ''", "--json"},
      {"velmorandctl list --json ''", ""},
      {"velmorandctl monitor ''", "--json"},
      {"velmorandctl info ''", "D: E: --json"},
      {"velmorandctl info D: ''", "--json"},
      {"velmorandctl info D: --json ''", ""},
      {"velmorandctl check-settings -x", "-x"},  // a file, whatever it looks like
      {"os2sim ''",
       "init plug unplug assign fail hold release trace state folder help --machine --help --version"},
      {"os2sim --machine " + sim + " unplug ''", "stick camera"},
      {"os2sim hold ''", "Rediscover_PRMs"},
      {"os2sim hold Rediscover_PRMs ''", ""},
      {"os2sim fail Usb", "UsbQueryNumberDevices UsbRegisterChangeNotification"},
      {"velmorand ''", "-n -s -l -t -c -?"},
      {"velmorand -t ''", ""},
  };
  // A file that -? would match as a pattern.
  std::ofstream(folder_ + "/-x") << "";
  for (const auto& [words, offered] : cases) {
    EXPECT_EQ(Completions(folder_, words), offered) << words;
  }
}

}  // namespace
