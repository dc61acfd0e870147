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

#include <chrono>
#include <cstdint>
#include <span>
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

// What follows a verb's word: nothing, a drive's letter, or (tell) an
// event, a letter and a code.
enum class VerbShape { kAlone, kDrive, kTell };

// One verb of the socket: its word, what it takes, the one option it may
// have ("--force" before the letter, "--json" after everything), how long
// a client waits for its answer, and whether the refusal of an unknown
// request names it. The parser, the writer, the usage and the refusal
// texts, and velmorandctl's commands all read these rows.
struct VerbRow {
  std::string_view word;
  Verb verb;
  VerbShape shape;
  std::string_view option;  // empty: none
  std::chrono::seconds timeLimit;
  bool named;
};

// Every verb, in the order the refusal names them.
std::span<const VerbRow> Verbs();
const VerbRow& RowOf(Verb verb);

// The verb's form as its usage line shows it, e.g. "eject [--force] X:".
std::string VerbUsage(const VerbRow& row);

// text is what the client sent: one line, its newline optional. False with
// the reason, fit to be sent back, for anything else.
bool ParseRequest(std::string_view text, Request* request, std::string* refusal);

// The request's line, without its newline: what ParseRequest reads back as
// the same request. tell's code below 0 is written as 0.
std::string WriteRequest(const Request& request);

// What a request did: the first line of its reply and the rest.
struct Reply {
  bool done = false;
  std::string text;  // lines, each ended by '\n'
};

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

}  // namespace linux_control
