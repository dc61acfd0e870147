// SPDX-License-Identifier: MIT
// The control socket's request lines as its verbs' table reads and writes
// them, and the printable form of untrusted text.
#include <gtest/gtest.h>

#include <string>

#include "platform/host/linux/control/control_request.h"

namespace {

using linux_control::Request;
using linux_control::Verb;

// Each verb in each of its forms: what it parses to, and the line
// WriteRequest makes of that (empty: the line itself).
TEST(ControlRequest, ParsesEachVerbInEachFormAndWritesItBack) {
  // One row holds the line as sent, the fields it must parse to and the line written back. A
  // letter of 0 stands for a verb that takes none.
  struct Case {
    std::string text;
    Verb verb;
    char letter;
    bool force;
    bool json;
    std::string event;
    int code;
    // Left empty only where the text is already in the written form. A row that ends in a newline
    // has to give it, since WriteRequest adds no line end.
    std::string written;
  };
  // The rows also fix what is evened out on the way: one line end, \n or \r\n, is dropped, a small
  // drive letter becomes a capital, and a code loses its leading zeros, so 000031 parses to 31 and
  // is written as 31.
  const Case cases[] = {
      {"list\n", Verb::kList, 0, false, false, "", 0, "list"},
      {"list\r\n", Verb::kList, 0, false, false, "", 0, "list"},
      {"list --json", Verb::kList, 0, false, true, "", 0, ""},
      {"info d:", Verb::kInfo, 'D', false, false, "", 0, "info D:"},
      {"info d: --json", Verb::kInfo, 'D', false, true, "", 0, "info D: --json"},
      {"eject e:\n", Verb::kEject, 'E', false, false, "", 0, "eject E:"},
      {"eject Z:", Verb::kEject, 'Z', false, false, "", 0, ""},
      {"eject --force D:\n", Verb::kEject, 'D', true, false, "", 0, "eject --force D:"},
      {"unmount F:", Verb::kUnmount, 'F', false, false, "", 0, ""},
      {"unmount --force f:", Verb::kUnmount, 'F', true, false, "", 0, "unmount --force F:"},
      {"mount G:", Verb::kMount, 'G', false, false, "", 0, ""},
      {"monitor", Verb::kMonitor, 0, false, false, "", 0, ""},
      {"monitor --json", Verb::kMonitor, 0, false, true, "", 0, ""},
      {"tell checked E: 4", Verb::kTell, 'E', false, false, "checked", 4, ""},
      {"tell failed e: 000031", Verb::kTell, 'E', false, false, "failed", 31, "tell failed E: 31"},
  };
  for (const Case& c : cases) {
    // New for each row, so a flag or letter set by the row before cannot make this one pass.
    Request request;
    std::string refusal;
    // Stops the test at the first refusal, because the fields compared below mean nothing without
    // a parsed request.
    ASSERT_TRUE(linux_control::ParseRequest(c.text, &request, &refusal)) << c.text << ": " << refusal;
    EXPECT_EQ(refusal, "") << c.text;
    EXPECT_EQ(request.verb, c.verb) << c.text;
    EXPECT_EQ(request.letter, c.letter) << c.text;
    EXPECT_EQ(request.force, c.force) << c.text;
    EXPECT_EQ(request.json, c.json) << c.text;
    EXPECT_EQ(request.event, c.event) << c.text;
    EXPECT_EQ(request.code, c.code) << c.text;
    EXPECT_EQ(linux_control::WriteRequest(request), c.written.empty() ? c.text : c.written) << c.text;
  }
}

// Each refusal is the one line the client is sent back.
TEST(ControlRequest, RefusesAnythingElseWithItsUsage) {
  // The line names no tell, although the parser accepts that verb.
  const std::string unknown =
      "Unknown request; the requests are list, info X:, eject [--force] X:, unmount [--force] X:, mount X: "
      "and monitor.";
  // The rows also pin which check speaks first. A letter outside ASCII after eject gets the line
  // about characters, not eject's usage, and five unknown words are too many words rather than an
  // unknown request. Of two newlines only one is taken as the line end. The NUL row gives its
  // length of 5, since without it the string would end at the NUL and be a valid list. A tell code
  // may have six digits, as in 000031 above, but not seven.
  const std::pair<std::string, std::string> cases[] = {
      {"LIST", unknown},
      {"format C:", unknown},
      {" list", "The request's words are separated by one space."},
      {"list\n\n", "The request holds a character that is not printable ASCII."},
      {std::string("list\0", 5), "The request holds a character that is not printable ASCII."},
      {"a b c d e", "The request has too many words."},
      {"list --force", "Usage: list [--json]"},
      {"list --json --json", "Usage: list [--json]"},
      {"info", "Usage: info X: [--json]"},
      {"info --json d:", "Usage: info X: [--json]"},
      {"info D: --force", "Usage: info X: [--json]"},
      {"eject D", "Usage: eject [--force] X:"},
      {"eject D:\\", "Usage: eject [--force] X:"},
      {"eject --force", "Usage: eject [--force] X:"},
      {"eject D: --force", "Usage: eject [--force] X:"},
      {"eject D: --json", "Usage: eject [--force] X:"},
      {"eject \xc3\x84:", "The request holds a character that is not printable ASCII."},
      {"unmount", "Usage: unmount [--force] X:"},
      {"mount --force G:", "Usage: mount X:"},
      {"mount G: --json", "Usage: mount X:"},
      {"monitor --json x", "Usage: monitor [--json]"},
      {"tell checked E: 1234567", "Usage: tell EVENT X: CODE"},
      {"tell checked E: -1", "Usage: tell EVENT X: CODE"},
      {"tell checked E:", "Usage: tell EVENT X: CODE"},
      {"", "The request is empty."},
      {std::string(100, 'x'), "The request is too long."},
  };
  for (const auto& [text, reason] : cases) {
    Request request;
    std::string refusal;
    // The text must be refused and the reason must match word for word, since a client is shown
    // this line as it stands.
    EXPECT_FALSE(linux_control::ParseRequest(text, &request, &refusal)) << text;
    EXPECT_EQ(refusal, reason) << text;
  }
}

TEST(ControlRequest, UntrustedTextIsMadePrintable) {
  // Each byte that is refused becomes one question mark, so the length in bytes stays the same:
  // U+202E takes three bytes and gives three marks, U+00AD takes two and gives two. Of an escape
  // sequence only the ESC byte goes, and the harmless rest remains. Some literals are split in two
  // because a hex escape takes in every hex digit after it: \x9b followed directly by 2 would be
  // read as one number. The rows with U+2010 and U+2070 guard the edges of the refused ranges.
  const std::pair<std::string, std::string> cases[] = {
      {"STICK", "STICK"},
      {"tab\there", "tab?here"},
      {"new\nline", "new?line"},
      {"\x1b[31mred", "?[31mred"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 stays
      {"\xc2\x9b"
       "2J",
       "?"
       "?"
       "2J"},                   // a C1 control in UTF-8
      {"\xff\xfe", "??"},       // not UTF-8
      {"\xe2\x82", "??"},       // cut short
      {"\xc0\xaf", "??"},       // overlong
      {"\xed\xa0\x80", "???"},  // a surrogate
      {"\xf0\x9f\x92\xbe disk", "\xf0\x9f\x92\xbe disk"},
      // Format characters, which reorder or hide what a line shows.
      {"evil\xe2\x80\xaetxt.exe", "evil???txt.exe"},  // U+202E, right-to-left override
      {"a\xe2\x80\x8b"
       "b",
       "a???b"},  // U+200B, zero width space
      {"a\xe2\x80\x8f"
       "b",
       "a???b"},                                 // U+200F, right-to-left mark
      {"\xe2\x81\xa6x\xe2\x81\xa9", "???x???"},  // U+2066..U+2069, the isolates
      {"\xef\xbb\xbf"
       "BOM",
       "???BOM"},                             // U+FEFF
      {"line\xe2\x80\xa8sep", "line???sep"},  // U+2028
      {"soft\xc2\xad"
       "hyphen",
       "soft??hyphen"},                                            // U+00AD
      {"\xf3\xa0\x80\x81tag", "????tag"},                          // U+E0001, a tag
      {"\xe2\x80\x90-\xe2\x81\xb0", "\xe2\x80\x90-\xe2\x81\xb0"},  // U+2010, U+2070 next to them stay
      {"\xd8\xb9\xd8\xb1\xd8\xa8\xd9\x8a", "\xd8\xb9\xd8\xb1\xd8\xa8\xd9\x8a"},  // Arabic letters stay
  };
  // Compares whole strings, so a byte dropped or a mark too many fails as surely as a control that
  // gets through.
  for (const auto& [text, printable] : cases) EXPECT_EQ(linux_control::Printable(text), printable) << text;
}

}  // namespace
