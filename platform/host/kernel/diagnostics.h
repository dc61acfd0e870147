// SPDX-License-Identifier: MIT
// The platform's own diagnostics: lines about the machine, not messages of
// the daemon. Each goes out whole, in one write, ending in CR LF as every
// line of a text stream does.
#pragma once

#include <string>

// On the journal's own stream a line may carry journald's priority prefix;
// elsewhere the priority is not shown.
enum class Priority { kInfo, kWarning, kError };

// "velmorand: LINE" on standard error.
void Diagnostic(const std::string& line, Priority priority = Priority::kInfo);
// "CHKDSK: LINE" on standard output: what the disk check has to say.
void CheckMessage(const std::string& line);

// Whether the descriptor is the stream that JOURNAL_STREAM names
// ("DEVICE:INODE"), as systemd connects a service's output to journald.
bool IsJournalStream(int fd);
