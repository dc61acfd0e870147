// SPDX-License-Identifier: MIT
// The Linux machine's speaker: a tone goes to the first input device that
// can sound one, below a machine root of the test's own, and its end too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/host/linux/linux_machine.h"
#include "platform/host/machine/machine.h"
#include "tests/harness.h"

namespace {

class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/velmorand-linux-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void Write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// An input device under the machine's root: its sound capabilities, or none,
// and its device node, a FIFO (like a device, it has no file offset).
void InputDevice(const std::string& root, const std::string& name, const char* snd, bool node) {
  std::string sys = root + "/sys/class/input/" + name + "/device";
  std::filesystem::create_directories(sys);
  if (snd != nullptr) Write(sys + "/capabilities/snd", std::string(snd) + "\n");
  std::filesystem::create_directories(root + "/dev/input");
  if (node) {
    ASSERT_EQ(mkfifo((root + "/dev/input/" + name).c_str(), 0600), 0);
  }
}

// The device nodes of a machine's input devices, held open for reading so
// that the machine can open them for writing, as it would a device.
class InputNodes {
 public:
  explicit InputNodes(const std::string& root) {
    std::error_code error;
    for (const auto& node : std::filesystem::directory_iterator(root + "/dev/input", error)) {
      readers_[node.path().filename()] = open(node.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
  }
  InputNodes(const InputNodes&) = delete;
  InputNodes& operator=(const InputNodes&) = delete;
  ~InputNodes() {
    for (const auto& [name, fd] : readers_) close(fd);
  }
  const std::map<std::string, int>& readers() const { return readers_; }

 private:
  std::map<std::string, int> readers_;
};

// What was written to a device node: its (type, code, value) triples.
std::vector<std::vector<int>> Written(int reader) {
  std::vector<std::vector<int>> events;
  input_event event{};
  while (read(reader, &event, sizeof event) == static_cast<ssize_t>(sizeof event)) {
    events.push_back({event.type, event.code, event.value});
  }
  return events;
}

std::vector<std::vector<int>> ToneEvents(const std::vector<int>& frequencies) {
  std::vector<std::vector<int>> events;
  for (int hz : frequencies) {
    events.push_back({EV_SND, SND_TONE, hz});
    events.push_back({EV_SYN, SYN_REPORT, 0});
  }
  return events;
}

struct ToneCase {
  const char* name;
  void (*machine)(const std::string& root);
  APIRET started;
  const char* sounding;  // the node that must hold the tone and its end, or nullptr
};

class LinuxTone : public testing::TestWithParam<ToneCase> {};

TEST_P(LinuxTone, SoundsWhereItCanAndStopsWhatItStarted) {
  const ToneCase& c = GetParam();
  TempFolder root;
  ScopedSetting setting("OS2_LINUX_ROOT", root.path().c_str());
  c.machine(root.path());
  InputNodes nodes(root.path());
  EXPECT_EQ(LinuxMachine()->toneStart(880), c.started);
  LinuxMachine()->toneStop();
  LinuxMachine()->toneStop();  // nothing sounds any more
  for (const auto& [name, reader] : nodes.readers()) {
    bool sounding = c.sounding != nullptr && name == c.sounding;
    EXPECT_EQ(Written(reader), sounding ? ToneEvents({880, 0}) : ToneEvents({})) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Machines, LinuxTone,
    testing::Values(ToneCase{"PcSpeaker",
                             [](const std::string& root) {
                               InputDevice(root, "event0", nullptr, true);  // a keyboard
                               InputDevice(root, "event3", "6", true);      // bell and tone
                             },
                             NO_ERROR, "event3"},
                    ToneCase{"FirstToneDeviceByNumber",
                             [](const std::string& root) {
                               InputDevice(root, "event10", "6", true);
                               InputDevice(root, "event2", "4", true);
                             },
                             NO_ERROR, "event2"},
                    ToneCase{"BellOnlyIsNoSpeaker",
                             [](const std::string& root) { InputDevice(root, "event1", "2", true); },
                             ERROR_NOT_READY, nullptr},
                    ToneCase{"SpeakerWithoutItsNode",
                             [](const std::string& root) {
                               InputDevice(root, "event1", "6", false);
                               InputDevice(root, "event4", "6", true);
                             },
                             NO_ERROR, "event4"},
                    ToneCase{"ConsoleThatIsNoTerminal",
                             [](const std::string& root) { Write(root + "/dev/tty0", ""); }, ERROR_NOT_READY,
                             nullptr},
                    ToneCase{"NothingToSoundOn", [](const std::string&) {}, ERROR_NOT_READY, nullptr}),
    [](const testing::TestParamInfo<ToneCase>& p) { return std::string(p.param.name); });

TEST(LinuxToneAgain, ASecondToneEndsTheFirst) {
  TempFolder root;
  ScopedSetting setting("OS2_LINUX_ROOT", root.path().c_str());
  InputDevice(root.path(), "event0", "6", true);
  InputNodes nodes(root.path());
  ASSERT_EQ(LinuxMachine()->toneStart(440), NO_ERROR);
  ASSERT_EQ(LinuxMachine()->toneStart(2000), NO_ERROR);
  LinuxMachine()->toneStop();
  EXPECT_EQ(Written(nodes.readers().at("event0")), ToneEvents({440, 0, 2000, 0}));
}

}  // namespace
