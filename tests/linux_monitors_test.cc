// SPDX-License-Identifier: MIT
// The monitors: each drive's events as text and JSON, and a monitor that
// never reads dropped while the news goes on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/host/linux/control/control_request.h"
#include "platform/host/linux/control/control_socket.h"
#include "platform/host/linux/control/monitors.h"
#include "platform/host/linux/volumes/check_disk.h"
#include "platform/host/linux/volumes/drive_news.h"
#include "platform/host/linux/volumes/volumes.h"
#include "tests/harness.h"
#include "tests/linux_control_machine.h"
#include "tests/linux_loop_machine.h"
#include "tests/velmorandctl_tool.h"

namespace {

namespace fs = std::filesystem;

TEST_F(LinuxEject, TheMonitorTellsAPlugACheckAFailureAPullAndAnEjectAsTextAndJson) {
  if (Quiet("command -v mkfs.minix && command -v python3") != 0)
    GTEST_SKIP() << "needs mkfs.minix and python3";
  std::string member = "setpriv --reuid=61002 --regid=61002 --groups=" + std::to_string(MediaGroup());
  Background text = StartTool(folder_, "text", member + " " + kTool + " monitor");
  Background json = StartTool(folder_, "json", member + " " + kTool + " monitor --json");
  ASSERT_TRUE(WaitForMonitors(2));

  std::string clean = Stick("a.img", "ext4", "clean");
  std::string dirty = Stick("b.img", "ext4", "dirty");
  Quiet("debugfs -w -R 'ssv state 0' " + images_ + "/b.img");
  Quiet("blockdev --flushbufs " + dirty);
  // A filesystem that the daemon never offers to the kernel: its letter fails with 50.
  Quiet("truncate -s 1M " + images_ + "/c.img && mkfs.minix " + images_ + "/c.img");
  std::string minix = Output("losetup --find --show " + images_ + "/c.img");
  loops_.push_back(minix);
  (void)LinuxRediscover();
  std::vector<DriveEntry> table = Table();
  ASSERT_EQ(table.size(), 3u);
  std::string cleanLetter = LetterOf(clean);
  std::string dirtyLetter = LetterOf(dirty);
  std::string minixLetter = LetterOf(minix);
  ASSERT_EQ(LinuxCheckDisk(dirtyLetter[0], true), 0);
  // Pulled: the release of what went away.
  for (const DriveEntry& e : table) {
    if (e.node == clean) LinuxReleaseGone(e.syspath);
  }
  ToolRun run = Tool(folder_, "eject " + dirtyLetter, member);
  EXPECT_EQ(run.code, 0) << run.err;

  // The list as JSON, read by a JSON parser: only the minix volume is left.
  run = Tool(folder_, "list --json", member);
  EXPECT_EQ(run.code, 0) << run.err;
  std::ofstream(folder_ + "/list.json") << run.out;
  EXPECT_EQ(Output("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                   "print(len(d), d[0][\"letter\"], d[0][\"device\"], d[0][\"type\"], d[0][\"label\"], "
                   "d[0][\"state\"], repr(d[0][\"mountpoint\"]), d[0][\"size\"], list(d[0]))' " +
                   folder_ + "/list.json"),
            "1 " + minixLetter + " " + minix +
                " minix  failed '' 1048576 ['letter', 'device', 'type', "
                "'label', 'uuid', 'size', 'state', 'mountpoint', 'name']");
  run = Tool(folder_, "info " + minixLetter, member);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(
      run.out.starts_with("letter: " + minixLetter + "\ndevice: " + minix + "\ntype: minix\nlabel: \nuuid: "))
      << run.out;
  EXPECT_TRUE(run.out.ends_with("\nsize: 1048576\nstate: failed\nmountpoint: \nname: \n")) << run.out;
  run = Tool(folder_, "info Q: --json", member);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "Drive Q: is not in use.\n");

  // Each event as it happened, the time first.
  struct Event {
    std::string event, letter, device, label, mountPoint;
    int code;
  };
  std::string media = folders_.media + "/";
  std::vector<Event> expected;
  // The pass tells its letters in the order of the devices.
  std::vector<std::pair<std::string, Event>> given = {
      {cleanLetter, {"mounted", cleanLetter, clean, "clean", media + cleanLetter.substr(0, 1), 0}},
      {dirtyLetter, {"", dirtyLetter, dirty, "dirty", "", 0}},
      {minixLetter, {"failed", minixLetter, minix, "", "", 50}}};
  std::sort(given.begin(), given.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [letter, then] : given) {
    expected.push_back({"announced", then.letter, then.device, then.label, then.mountPoint, 0});
    if (!then.event.empty()) expected.push_back(then);
  }
  std::string dirtyMount = media + dirtyLetter.substr(0, 1);
  expected.push_back({"checked", dirtyLetter, dirty, "dirty", "", 0});
  expected.push_back({"mounted", dirtyLetter, dirty, "dirty", dirtyMount, 0});
  expected.push_back({"released", cleanLetter, clean, "clean", media + cleanLetter.substr(0, 1), 0});
  expected.push_back({"ejected", dirtyLetter, dirty, "dirty", dirtyMount, 0});

  linux_control::StopControlSocket();
  socket_.clear();
  EXPECT_EQ(text.Finish(), 4);
  EXPECT_EQ(json.Finish(), 4);
  EXPECT_EQ(ReadFile(text.err), "velmorandctl: the daemon stopped\n");
  EXPECT_EQ(ReadFile(json.err), "velmorandctl: the daemon stopped\n");
  std::vector<std::string> textLines = Lines(ReadFile(text.out));
  std::vector<std::string> jsonLines = Lines(ReadFile(json.out));
  ASSERT_EQ(textLines.size(), expected.size()) << ReadFile(text.out);
  ASSERT_EQ(jsonLines.size(), expected.size()) << ReadFile(json.out);
  for (std::size_t i = 0; i < expected.size(); i++) {
    const Event& e = expected[i];
    SCOPED_TRACE(textLines[i]);
    std::vector<std::string> fields;
    std::istringstream in(textLines[i]);
    for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
    if (textLines[i].back() == '\t') fields.push_back("");
    ASSERT_EQ(fields.size(), 10u);
    EXPECT_EQ(fields[0].size(), std::string("2027-01-02T03:04:05.678Z").size());
    EXPECT_EQ(fields[1], e.event);
    EXPECT_EQ(fields[2], e.letter);
    EXPECT_EQ(fields[3], e.device);
    EXPECT_EQ(fields[4], e.device == minix ? "minix" : "ext4");
    EXPECT_EQ(fields[5], e.label);
    EXPECT_EQ(fields[7], e.mountPoint);
    EXPECT_EQ(fields[8], std::to_string(e.code));
    EXPECT_EQ(fields[9], "");  // no [device] section names it
    std::string python =
        "python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(list(d)); "
        "print(d[\"event\"], d[\"letter\"], d[\"label\"], d[\"code\"], d[\"uuid\"] == sys.argv[2])' '" +
        jsonLines[i] + "' '" + fields[6] + "'";
    EXPECT_EQ(Output(python),
              "['time', 'event', 'letter', 'device', 'type', 'label', 'uuid', 'mountpoint', "
              "'code', 'name']\n" +
                  e.event + " " + e.letter + " " + e.label + " " + std::to_string(e.code) + " True");
  }
}

TEST_F(LinuxEject, AMonitorThatNeverReadsIsDroppedWhileTheDrivesNewsGoesOn) {
  std::string loop = Stick("a.img", "ext4", "busy");
  int fd = Connect(socket_);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, "monitor\n", 8, MSG_NOSIGNAL), 8);
  ASSERT_TRUE(WaitForMonitors(1));
  // Far more news than the socket's buffer and the queue hold: each is
  // queued, none waits for the client.
  DriveEntry entry;
  entry.letter = 'Q';
  entry.node = loop;
  entry.type = "ext4";
  entry.identity = "LABEL=busy,SIZE=1";
  for (int i = 0; i < 20000; i++) linux_volumes::TellDriveNews(linux_volumes::DriveEvent::kAnnounced, entry);
  ASSERT_TRUE(WaitForMonitors(0));
  // The passes go on.
  EXPECT_EQ(LinuxRediscover(), NO_ERROR);
  EXPECT_EQ(Table().size(), 1u);
  // What the client had not read, then the end; the drop's own line if it
  // found room.
  std::string got = DrainFd(fd);
  close(fd);
  // Dropped at the first full queue or at the first line not taken,
  // whichever came first.
  EXPECT_TRUE(got.starts_with("done\n")) << got.substr(0, 100);
  std::size_t last = got.rfind('\n', got.size() - 2);
  std::string end = got.substr(last + 1);
  EXPECT_TRUE(end.starts_with("event ") || end.starts_with("dropped ")) << end;
}

// News told just before a stop is the monitor's last event, ahead of the
// stop line, however its thread and the stop race: each round stops the
// socket as soon as the news is queued.
TEST_F(LinuxEject, NewsToldJustBeforeAStopStillReachesTheMonitor) {
  DriveEntry entry;
  entry.letter = 'Q';
  entry.node = "/dev/sdq1";
  entry.type = "ext4";
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    if (round > 0) {
      linux_control::StartControlSocket(linux_control::LinuxControlMachine());
      socket_ = linux_control::ControlSocketPath();
    }
    int fd = Connect(socket_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, "monitor\n", 8, MSG_NOSIGNAL), 8);
    ASSERT_TRUE(WaitForMonitors(1));
    linux_volumes::TellDriveNews(linux_volumes::DriveEvent::kAnnounced, entry);
    linux_control::StopControlSocket();
    socket_.clear();
    std::vector<std::string> lines = Lines(DrainFd(fd));
    close(fd);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "done");
    EXPECT_TRUE(lines[1].starts_with("event ") && lines[1].find("\tannounced\tQ:\t") != std::string::npos)
        << lines[1];
    EXPECT_EQ(lines[2], "stopped");
  }
}

}  // namespace
