// SPDX-License-Identifier: MIT
// The _r lookups with one buffer rule: ERANGE means a larger buffer, up to
// the largest entry we take.
#include "platform/host/kernel/accounts.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>

namespace {

// Calls lookup(buffer, size) (a getpwnam_r and its kind, which return 0 or
// an errno and set their result to null where nothing was found) with a
// buffer that grows four times over while it is too small.
template <typename Lookup>
bool WithBuffer(Lookup lookup) {
  for (std::size_t size = 16384; size <= kLargestAccountEntry; size *= 4) {
    std::vector<char> buffer(size);
    int error = lookup(buffer.data(), buffer.size());
    if (error != ERANGE) return error == 0;
  }
  return false;
}

// lookup(entry, buffer, size, &found) is getpwnam_r or getpwuid_r with its key.
template <typename Lookup>
bool FindUserWith(Lookup lookup, UserAccount* user) {
  passwd* found = nullptr;
  bool looked = WithBuffer([&](char* buffer, std::size_t size) {
    passwd pw;
    found = nullptr;
    int error = lookup(&pw, buffer, size, &found);
    if (error == 0 && found != nullptr) {
      user->uid = found->pw_uid;
      user->gid = found->pw_gid;
      user->name = found->pw_name != nullptr ? found->pw_name : "";
      user->home = found->pw_dir != nullptr ? found->pw_dir : "";
    }
    return error;
  });
  return looked && found != nullptr;
}

}  // namespace

bool FindUser(const std::string& name, UserAccount* user) {
  return FindUserWith([&name](passwd* pw, char* buffer, std::size_t size,
                              passwd** found) { return getpwnam_r(name.c_str(), pw, buffer, size, found); },
                      user);
}

bool FindUserById(uid_t uid, UserAccount* user) {
  return FindUserWith([uid](passwd* pw, char* buffer, std::size_t size,
                            passwd** found) { return getpwuid_r(uid, pw, buffer, size, found); },
                      user);
}

bool FindGroup(const std::string& name, gid_t* gid) {
  group* found = nullptr;
  bool looked = WithBuffer([&](char* buffer, std::size_t size) {
    group g;
    found = nullptr;
    int error = getgrnam_r(name.c_str(), &g, buffer, size, &found);
    if (error == 0 && found != nullptr) *gid = found->gr_gid;
    return error;
  });
  return looked && found != nullptr;
}

std::vector<gid_t> GroupsOfUser(const UserAccount& user) {
  // getgrouplist says how many there are when they do not fit.
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count), 0);
  if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) {
    groups.assign(static_cast<std::size_t>(count), 0);
    if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) count = 0;
  }
  groups.resize(static_cast<std::size_t>(count));
  return groups;
}
