// SPDX-License-Identifier: MIT
// The control socket: one thread accepts, and each client is served on a
// thread of its own: check the peer, read one bounded line within a
// time-out, answer, close (a monitor stays, for as long as its client
// reads). No client can hold up another for longer than it takes to
// accept; each user may have a few connections at a time, monitors
// included, and all users together a few dozen, with root's apart from
// them, so that no member can keep root or the disk check out.
#include "platform/host/linux/control/control_socket.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/host/instruments/host_calls.h"
#include "platform/host/kernel/diagnostics.h"
#include "platform/host/linux/control/control_request.h"
#include "platform/host/linux/control/monitors.h"
#include "platform/host/linux/volumes/volume_manager.h"

namespace linux_control {

namespace {

constexpr auto kClientTime = std::chrono::seconds(2);

std::mutex guard;
int users = 0;
std::thread server;
int stopFd = -1;
int listenFd = -1;
int lockFd = -1;
std::string servedPath;
// The machine served; set before the server starts and kept after it stops.
const ControlMachine* served = nullptr;
// The read end of a pipe of the daemon's own, whose write end is closed:
// the daemon's interpreter inherits it and passes it with each tell, and
// no other process can have it (its /proc/PID/fd is the daemon's and the
// interpreter's to open, and theirs alone).
std::atomic<int> tellKey{-1};

// The clients being served, by uid; the stop waits until none is left.
std::mutex clientsGuard;
std::condition_variable clientEnded;
std::map<unsigned, int> clientsOf;
int clients = 0;
int membersClients = 0;  // those of every uid but root's

void Admit(unsigned uid) {
  clientsOf[uid]++;
  clients++;
  if (uid != 0) membersClients++;
}

void Leave(unsigned uid) {
  if (--clientsOf[uid] == 0) clientsOf.erase(uid);
  clients--;
  if (uid != 0) membersClients--;
}

void Report(const std::string& line) {
  Diagnostic(line);
}

int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Closes the descriptors that came with a message, but the first when
// first is not null.
void TakeDescriptors(msghdr* message, int* first) {
  for (cmsghdr* c = CMSG_FIRSTHDR(message); c != nullptr; c = CMSG_NXTHDR(message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; i++) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (first != nullptr && *first < 0) {
        *first = fd;
      } else {
        close(fd);
      }
    }
  }
}

// Up to one line, at most one byte more than a request may have, before the
// deadline; what came, or "" with *late for a client that was too slow. The
// first descriptor passed with it goes to *passed (-1: none), and any other
// is closed.
std::string ReadRequest(int fd, int stop, bool* late, int* passed = nullptr) {
  auto deadline = std::chrono::steady_clock::now() + kClientTime;
  std::string text;
  *late = false;
  if (passed != nullptr) *passed = -1;
  while (text.size() <= kRequestMax && text.find('\n') == std::string::npos) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    int ready = host::poll(p, 2, MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || p[1].revents != 0) {
      *late = true;
      return "";
    }
    char buffer[kRequestMax + 1];
    iovec part = {buffer, kRequestMax + 1 - text.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = host::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n >= 0) TakeDescriptors(&message, passed);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t newline = text.find('\n');
  if (newline != std::string::npos) text.erase(newline + 1);
  return text;
}

// Whether fd is the interpreter's key.
bool IsTellKey(int fd) {
  int key = tellKey.load();
  struct stat given;
  struct stat ours;
  return fd >= 0 && key >= 0 && host::fstat(fd, &given) == 0 && host::fstat(key, &ours) == 0 &&
         S_ISFIFO(given.st_mode) && given.st_dev == ours.st_dev && given.st_ino == ours.st_ino;
}

bool PeerIsAllowed(int fd, const ucred& cred) {
  // The groups the peer had when it connected, not what /etc/group says now.
  std::vector<gid_t> groups(64);
  socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
  if (host::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) != 0) {
    if (errno != ERANGE) return served->peerAllowed(cred.uid, cred.gid, nullptr, 0);
    groups.resize(length / sizeof(gid_t) + 1);
    length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (host::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) != 0) length = 0;
  }
  return served->peerAllowed(cred.uid, cred.gid, groups.data(), length / sizeof(gid_t));
}

// A disk check run by the daemon's interpreter tells what it did; the
// daemon tells its listeners, with the drive as its table has it now.
Reply Tell(const Request& request) {
  Reply reply;
  linux_volumes::DriveEvent event;
  if (!linux_volumes::DriveEventOfName(request.event, &event)) {
    reply.text = "No such event.\n";
    return reply;
  }
  linux_volumes::DriveEntry entry;
  if (served->entryOf != nullptr && served->entryOf(request.letter, &entry)) {
    linux_volumes::TellDriveNews(event, entry, request.code);
    reply.done = true;
    return reply;
  }
  reply.text = std::string("Drive ") + request.letter + ": is not in use.\n";
  return reply;
}

void Serve(int fd, ucred cred, int stop, const std::string& line, int passed) {
  auto refuse = [&](const std::string& text) {
    SendWithin(fd, stop, std::string(kReplyRefused) + "\n" + text);
  };
  if (!PeerIsAllowed(fd, cred)) {
    refuse(std::string(served->peerRefusal) + "\n");
    return;
  }
  Request request;
  std::string refusal;
  if (!ParseRequest(line, &request, &refusal)) {
    refuse(refusal + "\n");
    return;
  }
  Reply done;
  switch (request.verb) {
    case Verb::kList: done = served->list(request.json); break;
    case Verb::kInfo: done = served->info(request.letter, request.json); break;
    case Verb::kEject: done = served->eject(request.letter, request.force); break;
    case Verb::kUnmount: done = served->unmount(request.letter, request.force); break;
    case Verb::kMount: done = served->mount(request.letter); break;
    case Verb::kMonitor: ServeMonitor(fd, request.json, stop, cred.uid); return;
    case Verb::kTell:
      if (cred.uid != 0 || !IsTellKey(passed)) {
        refuse("Only the daemon's own disk check may tell it what the check did.\n");
        return;
      }
      done = Tell(request);
      break;
  }
  (void)SendWithin(fd, stop, std::string(done.done ? kReplyDone : kReplyFailed) + "\n" + done.text);
}

void ServeAndEnd(int fd, ucred cred, int stop) {
  bool late = false;
  int passed = -1;
  std::string line = ReadRequest(fd, stop, &late, &passed);
  if (late) {
    (void)SendWithin(fd, stop, std::string(kReplyRefused) + "\nNo request came in time.\n");
  } else {
    Serve(fd, cred, stop, line, passed);
  }
  if (passed >= 0) close(passed);
  close(fd);
  std::lock_guard<std::mutex> hold(clientsGuard);
  Leave(cred.uid);
  clientEnded.notify_all();
}

// A client past the limits gets its refusal at once, without waiting: the
// line fits in any socket's buffer, or is lost.
void Turn(int fd, const char* why) {
  SendAtOnce(fd, std::string(kReplyRefused) + "\n" + why + "\n");
  close(fd);
}

void Accept(int listening, int stop) {
  int client = host::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  ucred cred{};
  socklen_t length = sizeof cred;
  if (host::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
    close(client);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(clientsGuard);
    auto mine = clientsOf.find(cred.uid);
    const char* refusal =
        ConnectionRefusal(cred.uid, mine == clientsOf.end() ? 0 : mine->second, membersClients);
    if (refusal != nullptr) return Turn(client, refusal);
    Admit(cred.uid);
  }
  try {
    // The thread takes no signal, as this one: they are the platform's.
    std::thread(ServeAndEnd, client, cred, stop).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> hold(clientsGuard);
    Leave(cred.uid);
    Turn(client, "The daemon cannot serve another client now; try again.");
  }
}

void Loop(int listening, int stop) {
  while (true) {
    pollfd p[2] = {{listening, POLLIN, 0}, {stop, POLLIN, 0}};
    if (host::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    Accept(listening, stop);
  }
}

void CloseAll() {
  for (int* fd : {&stopFd, &listenFd, &lockFd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  int key = tellKey.exchange(-1);
  if (key >= 0) close(key);
}

// The interpreter's key: above standard error, so that it is never taken
// for one of them in the child. -1 with a report.
int MakeTellKey() {
  int ends[2];
  if (host::pipe2(ends, O_CLOEXEC) != 0) {
    Report(std::string("cannot make the disk check's key: ") + std::strerror(errno));
    return -1;
  }
  close(ends[1]);
  int key = ends[0];
  if (key <= STDERR_FILENO) {
    key = host::fcntl(ends[0], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(ends[0]);
  }
  return key;
}

// The socket, of the machine's group and mode, listening; -1 with a report.
int MakeSocket(const std::string& path) {
  struct stat st;
  if (host::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      Report(path + " exists and is not a socket; the control socket is not served");
      return -1;
    }
    host::unlink(path.c_str());  // a daemon before us left it
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    Report(path + " is too long for a socket's name");
    return -1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = host::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Report("cannot serve the control socket " + path + ": " + std::strerror(errno));
    return -1;
  }
  // The socket is made with this thread's filesystem group, the machine's
  // (the media group) for the bind alone: that takes CAP_SETGID, which the service
  // keeps for the NTFS helper, where a chown would take CAP_CHOWN as well.
  // Nobody can connect before listen: the mode and owner are right by then.
  // A change of credentials makes the kernel mark the process undumpable,
  // which would close our /proc/PID/fd to the mount helpers: that mark is
  // put back as it was.
  unsigned group = served->socketGroup();
  int dumpable = prctl(PR_GET_DUMPABLE);
  unsigned before = static_cast<unsigned>(host::setfsgid(group));
  int bound = host::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int bindError = errno;
  (void)host::setfsgid(before);
  if (dumpable >= 0) (void)prctl(PR_SET_DUMPABLE, dumpable);
  errno = bindError;
  struct stat made;
  if (bound != 0 || host::lstat(path.c_str(), &made) != 0 ||
      (made.st_gid != group && host::chown(path.c_str(), geteuid(), group) != 0) ||
      host::chmod(path.c_str(), served->socketMode) != 0 || host::listen(fd, 8) != 0) {
    Report("cannot serve the control socket " + path + ": " + std::strerror(errno));
    close(fd);
    host::unlink(path.c_str());
    return -1;
  }
  return fd;
}

}  // namespace

bool SendWithin(int fd, int stop, const std::string& text, std::size_t* sent) {
  auto deadline = std::chrono::steady_clock::now() + kClientTime;
  std::size_t unused = 0;
  std::size_t& done = sent == nullptr ? unused : *sent;
  for (done = 0; done < text.size();) {
    int left = MillisecondsLeft(deadline);
    if (left <= 0) return false;
    pollfd p[2] = {{fd, POLLOUT, 0}, {stop, POLLIN, 0}};
    int ready = host::poll(p, 2, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || p[1].revents != 0) return false;
    ssize_t n = host::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool SendPassing(int fd, const std::string& text, int passing) {
  // The descriptor goes with the first byte; what did not go goes after it.
  iovec first = {const_cast<char*>(text.data()), text.empty() ? 0u : 1u};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &first;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &passing, sizeof passing);
  return host::sendmsg(fd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(first.iov_len) &&
         SendWithin(fd, -1, text.substr(first.iov_len));
}

void SendAtOnce(int fd, const std::string& text) {
  (void)!host::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

const char* ConnectionRefusal(unsigned uid, int ofUser, int ofMembers) {
  if (uid == 0)
    return ofUser >= kRootConnections ? "Root has too many connections to the daemon open." : nullptr;
  if (ofMembers >= kConnectionsMax) return "The daemon serves too many clients; try again.";
  if (ofUser >= kConnectionsPerUser) return "This user has too many connections to the daemon open.";
  return nullptr;
}

bool PeerAllowed(unsigned uid, unsigned gid, const unsigned* groups, std::size_t groupCount,
                 unsigned mediaGroup) {
  if (uid == 0) return true;
  if (gid == mediaGroup) return true;
  for (std::size_t i = 0; i < groupCount; i++) {
    if (groups[i] == mediaGroup) return true;
  }
  return false;
}

std::string ControlSocketPath() {
  return linux_volumes::CurrentFolders().run + "/control";
}

int InterpreterKey() {
  return tellKey.load();
}

void TellTheDaemon(const linux_volumes::DriveNews& news) {
  if (geteuid() != 0) return;
  // The key the daemon gave its interpreter; without it the daemon would
  // refuse.
  const char* given = std::getenv("VELMORAND_TELL");
  char* end = nullptr;
  long key = given == nullptr || given[0] < '0' || given[0] > '9' ? -1 : std::strtol(given, &end, 10);
  if (key <= STDERR_FILENO || key > INT_MAX || *end != '\0' ||
      host::fcntl(static_cast<int>(key), F_GETFD, 0) < 0)
    return;
  std::string path = ControlSocketPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = host::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (host::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    Request tell;
    tell.verb = Verb::kTell;
    tell.letter = news.entry.letter;
    tell.event = linux_volumes::DriveEventName(news.event);
    tell.code = news.code;
    std::string line = WriteRequest(tell) + "\n";
    int never = -1;  // no stop to wait for
    if (SendPassing(fd, line, static_cast<int>(key))) {
      host::shutdown(fd, SHUT_WR);
      bool late = false;
      (void)ReadRequest(fd, never, &late);  // its answer, or the time-out
    }
  }
  close(fd);
}

void StartControlSocket(const ControlMachine& machine) {
  std::lock_guard<std::mutex> hold(guard);
  if (users++ > 0) return;
  // One daemon serves; a second one's socket would take the first one's name.
  std::string path;
  if (!machine.claim(&path, &lockFd)) return;
  served = &machine;
  stopFd = host::eventfd(0, EFD_CLOEXEC);
  if (stopFd < 0) Report(std::string("cannot serve the control socket: ") + std::strerror(errno));
  listenFd = stopFd < 0 ? -1 : MakeSocket(path);
  if (listenFd < 0) {
    CloseAll();
    return;
  }
  servedPath = path;
  if (machine.entryOf != nullptr) tellKey = MakeTellKey();
  linux_volumes::ListenToDriveNews(QueueForMonitors);
  server = std::thread(Loop, listenFd, stopFd);
}

void StopControlSocket() {
  std::lock_guard<std::mutex> hold(guard);
  if (users == 0 || --users > 0) return;
  if (server.joinable()) {
    std::uint64_t one = 1;
    (void)!host::write(stopFd, &one, sizeof one);
    server.join();
    host::unlink(servedPath.c_str());
    // Each client sees the stop in its next wait; the descriptors stay
    // until the last has gone.
    std::unique_lock<std::mutex> waiting(clientsGuard);
    clientEnded.wait(waiting, [] { return clients == 0; });
  }
  CloseAll();
}

}  // namespace linux_control
