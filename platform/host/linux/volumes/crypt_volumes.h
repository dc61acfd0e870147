// SPDX-License-Identifier: MIT
// Encrypted volumes (LUKS1 and LUKS2), through libcryptsetup: one is opened
// as a dm-crypt mapping of our own name with the key file its [device]
// section names, its filesystem then a volume like any other, and the
// mapping closed once that filesystem is released. Our mappings are found
// from sysfs by their names, so that those a previous run left are ours
// again at start. libcryptsetup is loaded by the first volume that needs it,
// and its load and each of its calls ask the fault table first
// (host::LibraryFault). Divisions: names, the key file, open and close.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os2def.h"

namespace linux_volumes {

// libblkid's type of a LUKS header.
inline constexpr const char* kLuksType = "crypto_LUKS";
inline constexpr const char* kMappingPrefix = "velmorand-";

// The mapping's name for a LUKS UUID: the prefix and the UUID in lower case;
// "" for a UUID that is not 1 to 64 hexadecimal digits and dashes (a header
// names its own UUID: nothing of it but those bytes reaches a name).
std::string MappingName(const std::string& luksUuid);
// Whether a device-mapper name is one MappingName gives.
bool IsOurMapping(const std::string& name);

// One of our mappings, as sysfs shows it.
struct Mapping {
  std::string name;        // velmorand-...
  std::string kernelName;  // dm-3
  std::string node;        // /dev/dm-3
  std::string syspath;     // /sys/devices/virtual/block/dm-3
  dev_t number = 0;
  std::uint64_t sizeBytes = 0;
  std::string container;  // the syspath of the device it maps; "" when that is gone
};
// Our mappings, by kernel name.
std::vector<Mapping> OurMappings();
// The mapping whose device is at syspath, or one with an empty name.
Mapping MappingAt(const std::string& syspath);

// Opens the LUKS volume on node as MappingName(luksUuid) with the key in
// keyFile, which only root may read or change (the file and every folder
// above it root's, writable by no one else, the file readable by no one
// else). NO_ERROR; ERROR_ACCESS_DENIED for a key file refused, unreadable or
// not the volume's key; ERROR_NOT_READY for a device gone; ERROR_GEN_FAILURE
// for the rest. *problem: why, for the one line that says so. The key's
// bytes are wiped before this returns.
APIRET OpenLuks(const std::string& node, const std::string& luksUuid, const std::string& keyFile,
                std::string* problem);
// Closes a mapping of ours by name: 0, or the errno (EBUSY while held,
// ELIBACC where libcryptsetup cannot be loaded).
// deferred: one still held closes when its last holder lets go.
int CloseMapping(const std::string& name, bool deferred = false);

// What one answer of libcryptsetup's crypt_activate_by_passphrase means:
// the mapping made, the key not the volume's, the device gone or busy.
APIRET ActivateResult(int rc);

}  // namespace linux_volumes
