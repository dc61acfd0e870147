// SPDX-License-Identifier: MIT
// Progress messages go to the log first and then to standard output. The
// log is opened and closed around every message, and its failures are silent.
#include "messages/log_message.h"

#include "platform/textio.h"

bool IsPipeName(const char* logName) {
  static const char kPrefix[] = "\\PIPE\\";
  for (int i = 0; i < 6; i++) {
    char c = logName[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kPrefix[i]) return false;  // also stops at the end of a short name
  }
  return true;
}

void LogMessage(const char* text, const char* logName) {
  if (logName != nullptr) {
    TextStream* log = TextOpen(logName, IsPipeName(logName) ? "w" : "a");
    if (log != nullptr) {
      (void)TextPrintf(log, "%s", text);
      (void)TextClose(log);
    }
  }
  (void)TextPrintf(StdOut(), "%s", text);
}
