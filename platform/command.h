// SPDX-License-Identifier: MIT
// Running a command line through the command interpreter.
#pragma once

// Runs COMSPEC (unset: the machine's default), or the first CMD.EXE in the
// current directory or along PATH, with "/c" and the command line, and
// waits for it. Returns its exit code;
// 99 when it ended abnormally; -1 when no interpreter could be found or run.
int RunCommand(const char* commandLine);
