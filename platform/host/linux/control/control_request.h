// SPDX-License-Identifier: MIT
// The requests of the daemon's control socket, one line each:
//   list [--json]
//   info X: [--json]
//   eject [--force] X:
//   unmount [--force] X:
//   mount X:
//   monitor [--json]
//   tell EVENT X: CODE     (root's alone: a disk check in another process
//                           tells the daemon what it did)
// and the text of its replies. No I/O here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace linux_control {

// The longest request line a client may send, its newline included.
constexpr std::size_t kRequestMax = 64;

enum class Verb { kList, kInfo, kEject, kUnmount, kMount, kMonitor, kTell };

struct Request {
  Verb verb = Verb::kList;
  char letter = 0;  // 'A'..'Z'
  bool force = false;
  bool json = false;
  std::string event;  // tell: an event's name (drive_news.h)
  int code = 0;       // tell
};

// text is what the client sent: one line, its newline optional. False with
// the reason, fit to be sent back, for anything else.
bool ParseRequest(std::string_view text, Request* request, std::string* refusal);

// The first line of every reply; the rest is the reply's text.
constexpr std::string_view kReplyDone = "done";
constexpr std::string_view kReplyFailed = "failed";
constexpr std::string_view kReplyRefused = "refused";
// A monitor's reply goes on after "done": one line per event, "event " and
// the event's line; at the end "stopped" when the daemon stops, or "dropped "
// and why when the client did not read in time.
constexpr std::string_view kMonitorEvent = "event ";
constexpr std::string_view kMonitorStopped = "stopped";
constexpr std::string_view kMonitorDropped = "dropped ";

// Bytes from a stick (a label) or from another user (a command name) made
// safe for a terminal and for a tab-separated line: control characters,
// C1 controls, format characters (bidirectional overrides and isolates,
// zero-width characters, U+FEFF; U+2028 and U+2029 too) and bytes that are
// not UTF-8 become '?', one for each byte. The one rule for every text shown:
// the list, info, the monitor, JSON and the hooks' environment.
std::string Printable(std::string_view text);
std::string Printable(std::string_view text);

}  // namespace linux_control
