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

// The canonical path of the regular file path names when only root can
// change what it names; else empty. Walked as written, one name at a time
// from the root (a relative path from the current folder): every folder on
// the way is owned by root and writable neither by group nor by others (as
// sudo and ssh check their paths), every link on the way is root's and its
// target is walked by the same rule, and the file is root's and written by
// no one else. A link in a user's folder is refused even where it leads to
// root's program: the user would choose which program root runs.
std::string TrustedPath(const std::string& path);

// How every program this process runs is found (the command interpreter,
// the disk checkers, the mount helpers, systemd-run), by one rule: path
// must name a regular file that may be run and, for a privileged process,
// one that only root can change (TrustedPath). Its path to run then: as
// written when absolute (only root can change where it leads, and
// /sbin/mount.ntfs-3g stays so named in messages), else the canonical one.
// "" for a program not to be run.
std::string ProgramToRun(const std::string& path);

// ProgramToRun's rule with its reason: a program to run (*run its path to
// run), none at all (missing, not a regular file, or not to be run), or one
// that a user could have put there or could change.
enum class ProgramFound { kRun, kNoProgram, kUntrusted };
ProgramFound FindProgram(const std::string& path, std::string* run);

// The first folder/name along folders (PATH's form; null for none), then
// along extraFolders, that ProgramToRun takes, as it gives it; else "".
// Empty folders are skipped.
std::string FindProgramToRun(const char* folders, const std::string& extraFolders, const std::string& name);

// Whether a privileged process may follow a symbolic link owned by owner:
// only root's links and its own, as the kernel's protected_symlinks allows
// in sticky folders.
bool MayFollowLinkOf(uid_t owner);
