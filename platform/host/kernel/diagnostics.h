// SPDX-License-Identifier: MIT
// The platform's own diagnostics: lines about the machine, not messages of
// the daemon. Each goes out whole, in one write, ending in CR LF as every
// line of a text stream does.
#pragma once

#include <string>

// "velmorand: LINE" on standard error.
void Diagnostic(const std::string& line);
// "CHKDSK: LINE" on standard output: what the disk check has to say.
void CheckMessage(const std::string& line);
