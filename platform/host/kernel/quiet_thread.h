// SPDX-License-Identifier: MIT
// The platform's own threads (the release of what went away, the media
// fence, the hooks): each detached, and with every signal blocked, since
// signals are the platform's to take on the thread that waits for them.
#pragma once

// Starts body on such a thread; false when no thread can be had.
bool StartQuietThread(void (*body)());
