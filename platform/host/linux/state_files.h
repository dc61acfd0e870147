// SPDX-License-Identifier: MIT
// The machine's files: how a lock or state file is made, and how a file is
// read whole or line by line. One rule for every writer and every reader.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace linux_volumes {

// How every lock and state file of the machine is made: text written to a
// file this process has just made at NAME.new below folder (a trusted one;
// O_CREAT|O_EXCL|O_NOFOLLOW, whatever lay there removed first), given mode,
// then renamed over NAME. So the file at NAME is always root's, of that
// mode, and opened by no one else, whatever was there before. 0 or an errno.
int ReplaceStateFile(int folder, const std::string& name, const std::string& text, mode_t mode);

// How a file is read whole, one rule for every reader: from fd to its end,
// however long, EINTR retried. With limit (0: none), EFBIG once the text is
// past it: only a table of ours has one. 0 or an errno.
int ReadToEnd(int fd, std::string* text, std::size_t limit);

// The whole file at path, however long; false (errno set) where it cannot
// be opened or read.
bool ReadWholeFile(const std::string& path, std::string* text);

// The file at path line by line, for one that can be large (a process's
// /proc/PID/maps): take is given each line without its '\n', the last one
// even without, and returns false to stop. No cap, and never more than a
// line and a buffer held. False where the file cannot be opened or read.
bool ReadLines(const std::string& path, const std::function<bool(std::string_view line)>& take);

}  // namespace linux_volumes
