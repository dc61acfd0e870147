// SPDX-License-Identifier: MIT
// The one output path of progress messages: the log, when one is named,
// then standard output.
#pragma once

void LogMessage(const char* text, const char* logName);
// True when the name is a pipe name: "\PIPE\" in any case of its letters.
bool IsPipeName(const char* logName);
