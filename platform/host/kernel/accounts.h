// SPDX-License-Identifier: MIT
// How a user or a group is looked up, one rule for every caller: the
// system's own databases (NSS: /etc/passwd and /etc/group, or a directory),
// with a buffer that grows while an entry does not fit. A group of many
// members can be megabytes long; up to kLargestAccountEntry is found.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

inline constexpr std::size_t kLargestAccountEntry = std::size_t{1} << 24;

struct UserAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;  // as the entry has it, possibly empty
};

// False when there is no such user (or the lookup failed).
bool FindUser(const std::string& name, UserAccount* user);
bool FindUserById(uid_t uid, UserAccount* user);

// False when there is no such group (or the lookup failed).
bool FindGroup(const std::string& name, gid_t* gid);

// Every group the user is a member of, its own first; empty when they
// cannot be found.
std::vector<gid_t> GroupsOfUser(const UserAccount& user);
