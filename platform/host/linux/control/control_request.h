// SPDX-License-Identifier: MIT
// The requests of the daemon's control socket, one line each:
//   list
//   eject X:
//   eject --force X:
//   unmount X:
//   unmount --force X:
//   mount X:
// and the text of its replies. No I/O here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace linux_control {

// The longest request line a client may send, its newline included.
constexpr std::size_t kRequestMax = 64;

enum class Verb { kList, kEject, kUnmount, kMount };

struct Request {
  Verb verb = Verb::kList;
  char letter = 0;  // 'A'..'Z'
  bool force = false;
};

// text is what the client sent: one line, its newline optional. False with
// the reason, fit to be sent back, for anything else.
bool ParseRequest(std::string_view text, Request* request, std::string* refusal);

// The first line of every reply; the rest is the reply's text.
constexpr std::string_view kReplyDone = "done";
constexpr std::string_view kReplyFailed = "failed";
constexpr std::string_view kReplyRefused = "refused";

// Bytes from a stick (a label) or from another user (a command name) made
// safe for a terminal and for a tab-separated line: control characters,
// C1 controls and bytes that are not UTF-8 become '?'.
std::string Printable(std::string_view text);

}  // namespace linux_control
