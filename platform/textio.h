// SPDX-License-Identifier: MIT
// Text streams of the C runtime: each line feed goes out as CR LF.
// Standard output is line-buffered on a terminal and block-buffered
// (4096 bytes) otherwise; standard error is line-buffered.
#pragma once

#include <cstddef>

struct TextStream;

TextStream* StdOut();
TextStream* StdErr();

// mode "a": append to a file, creating it; mode "w": client end of a pipe.
// Nothing blocks: a log that cannot be opened at once gives nullptr.
TextStream* TextOpen(const char* name, const char* mode);
int TextPrintf(TextStream* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
int TextClose(TextStream* stream);

// Unbuffered, untranslated write to a low-level handle (2 = standard error).
int RawWrite(int handle, const void* bytes, std::size_t count);
