// SPDX-License-Identifier: MIT
// What a privileged process may trust. A daemon that runs as root, set-id
// or with capabilities must not take a program or follow a link that a
// user without those rights has placed.
#pragma once

#include <sys/types.h>

#include <string>

// True when the process has rights its real user lacks: euid 0, a set-id
// start, an effective id other than the real one, or any capability.
bool Privileged();

// The canonical path of path when it and every folder above it are owned by
// root and writable neither by group nor by others (as sudo and ssh check
// their paths), so that only root can change what it names; else empty.
std::string TrustedPath(const std::string& path);

// Whether a privileged process may follow a symbolic link owned by owner:
// only root's links and its own, as the kernel's protected_symlinks allows
// in sticky folders.
bool MayFollowLinkOf(uid_t owner);
