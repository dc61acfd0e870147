// SPDX-License-Identifier: MIT
// Encrypted volumes. Divisions: names, our mappings in sysfs, the key file,
// libcryptsetup loaded, open and close through it.
#include "platform/host/linux/volumes/crypt_volumes.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <libcryptsetup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/host/instruments/host_calls.h"
#include "platform/host/kernel/privilege.h"
#include "platform/host/linux/descriptor.h"
#include "platform/host/linux/sysfs.h"

namespace linux_volumes {

namespace {

constexpr std::size_t kLongestUuid = 64;
// The library by its SONAME, as the build found it.
constexpr const char* kCryptsetupLibrary = VELMORAND_CRYPTSETUP_LIBRARY;
// cryptsetup's own default limit for a key file.
constexpr off_t kLargestKey = 8 * 1024 * 1024;

bool IsUuidText(const std::string& text) {
  return !text.empty() && text.size() <= kLongestUuid &&
         std::any_of(text.begin(), text.end(), [](char c) { return c != '-'; }) &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == '-'; });
}

// Key bytes that are wiped however they go.
struct KeyBytes {
  std::vector<char> bytes;
  ~KeyBytes() {
    if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  }
};

// Reads a key file only root can read or change: TrustedPath's rule for
// the file and every folder above it, and no one else may read the file.
// 0, or the errno with *problem.
int ReadKey(const std::string& keyFile, KeyBytes* key, std::string* problem) {
  std::string path = TrustedPath(keyFile);
  if (path.empty()) {
    *problem = "is missing, or it or a folder above it is not root's alone";
    return EPERM;
  }
  int fd = host::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    int error = errno;
    *problem = std::string("cannot be read: ") + std::strerror(error);
    return error;
  }
  linux_files::Descriptor held(fd);
  struct stat st;
  if (host::fstat(fd, &st) != 0) {
    int error = errno;
    *problem = std::string("cannot be read: ") + std::strerror(error);
    return error;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    *problem = "is not a file that only root may read (mode 0400 or 0600, owner root)";
    return EPERM;
  }
  if (st.st_size <= 0 || st.st_size > kLargestKey) {
    *problem = "is empty or larger than " + std::to_string(kLargestKey) + " bytes";
    return EINVAL;
  }
  // Read into its final place: no copy of the key is left in a buffer that grew.
  key->bytes.assign(static_cast<std::size_t>(st.st_size), 0);
  std::size_t got = 0;
  while (got < key->bytes.size()) {
    ssize_t n = host::read(fd, key->bytes.data() + got, key->bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = n < 0 ? errno : EIO;
      *problem = std::string("cannot be read: ") + std::strerror(error);
      return error;
    }
    got += static_cast<std::size_t>(n);
  }
  return 0;
}

// libcryptsetup says nothing on standard error of its own: what goes wrong
// is said once, here, in the daemon's words.
void Quiet(int, const char*, void*) {}

// libcryptsetup's calls that the daemon makes, typed by its own header.
struct CryptLibrary {
  decltype(&crypt_set_log_callback) setLogCallback;
  decltype(&crypt_init) init;
  decltype(&crypt_free) free;
  decltype(&crypt_load) load;
  decltype(&crypt_get_uuid) getUuid;
  decltype(&crypt_volume_key_keyring) volumeKeyKeyring;
  decltype(&crypt_activate_by_passphrase) activateByPassphrase;
  decltype(&crypt_deactivate) deactivate;
  decltype(&crypt_deactivate_by_name) deactivateByName;
};

template <typename Function>
bool Find(void* library, const char* name, Function* function) {
  *function = reinterpret_cast<Function>(::dlsym(library, name));
  return *function != nullptr;
}

// The library and the crypto libraries below it (libcrypto, libdevmapper,
// libargon2, libjson-c) are loaded when the first LUKS volume is opened or
// closed, not at start: they are most of an idle daemon's pages and of its
// start-up. Loaded once and kept; a load that failed is tried again at the
// next volume. nullptr with *problem where it cannot be loaded.
const CryptLibrary* Crypt(std::string* problem) {
  static std::mutex guard;
  static CryptLibrary crypt;
  static bool loaded = false;
  std::lock_guard<std::mutex> held(guard);
  if (loaded) return &crypt;
  int rc = host::LibraryFault("dlopen", kCryptsetupLibrary);
  void* library = rc != 0 ? nullptr : ::dlopen(kCryptsetupLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = rc != 0 ? std::strerror(rc) : ::dlerror();
    *problem = std::string(kCryptsetupLibrary) + " cannot be loaded: " + (why != nullptr ? why : "");
    return nullptr;
  }
  if (!Find(library, "crypt_set_log_callback", &crypt.setLogCallback) ||
      !Find(library, "crypt_init", &crypt.init) || !Find(library, "crypt_free", &crypt.free) ||
      !Find(library, "crypt_load", &crypt.load) || !Find(library, "crypt_get_uuid", &crypt.getUuid) ||
      !Find(library, "crypt_volume_key_keyring", &crypt.volumeKeyKeyring) ||
      !Find(library, "crypt_activate_by_passphrase", &crypt.activateByPassphrase) ||
      !Find(library, "crypt_deactivate", &crypt.deactivate) ||
      !Find(library, "crypt_deactivate_by_name", &crypt.deactivateByName)) {
    const char* why = ::dlerror();
    *problem = std::string(kCryptsetupLibrary) + " lacks a call: " + (why != nullptr ? why : "");
    (void)::dlclose(library);
    return nullptr;
  }
  crypt.setLogCallback(nullptr, Quiet, nullptr);
  loaded = true;
  return &crypt;
}

}  // namespace

// ---- Names ----

std::string MappingName(const std::string& luksUuid) {
  if (!IsUuidText(luksUuid)) return "";
  std::string name = kMappingPrefix;
  for (char c : luksUuid) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

bool IsOurMapping(const std::string& name) {
  std::string prefix = kMappingPrefix;
  return name.starts_with(prefix) && MappingName(name.substr(prefix.size())) == name;
}

// ---- Our mappings in sysfs ----

Mapping MappingAt(const std::string& syspath) {
  Mapping m;
  std::string name = linux_sysfs::Value(syspath + "/dm/name");
  if (!IsOurMapping(name)) return m;
  m.name = name;
  m.kernelName = linux_sysfs::KernelName(syspath);
  m.node = linux_sysfs::NodeOf(m.kernelName);
  m.syspath = syspath;
  m.number = linux_sysfs::NumberOf(syspath);
  m.sizeBytes = linux_sysfs::SizeBytes(syspath);
  // A crypt mapping maps one device; one gone leaves no link to follow.
  std::vector<std::string> slaves = linux_sysfs::NamesIn(syspath + "/slaves");
  if (slaves.size() == 1) m.container = linux_sysfs::DeviceFolderByName(slaves[0]);
  return m;
}

std::vector<Mapping> OurMappings() {
  std::vector<Mapping> mappings;
  for (const std::string& name : linux_sysfs::NamesIn("/sys/class/block")) {
    if (!name.starts_with("dm-")) continue;
    std::string syspath = linux_sysfs::DeviceFolderByName(name);
    if (syspath.empty()) continue;
    Mapping m = MappingAt(syspath);
    if (!m.name.empty() && m.number != 0) mappings.push_back(m);
  }
  return mappings;
}

// ---- Open and close ----

APIRET ActivateResult(int rc) {
  if (rc >= 0) return NO_ERROR;
  // The library's codes are negative errnos; any other negative is a failure.
  switch (rc) {
    case -EPERM:   // no key slot opens with it
    case -ENOENT:  // no key slot at all
      return ERROR_ACCESS_DENIED;
    case -ENODEV:
    case -ENXIO: return ERROR_NOT_READY;
    default: return ERROR_GEN_FAILURE;
  }
}

APIRET OpenLuks(const std::string& node, const std::string& luksUuid, const std::string& keyFile,
                std::string* problem) {
  std::string name = MappingName(luksUuid);
  if (name.empty()) {
    *problem = "its LUKS UUID cannot name a mapping";
    return ERROR_GEN_FAILURE;
  }
  KeyBytes key;
  if (ReadKey(keyFile, &key, problem) != 0) {
    *problem = "the key file " + keyFile + " " + *problem;
    return ERROR_ACCESS_DENIED;
  }
  const CryptLibrary* crypt = Crypt(problem);
  if (crypt == nullptr) return ERROR_GEN_FAILURE;
  crypt_device* raw = nullptr;
  int rc = host::LibraryFault("crypt_init", node.c_str());
  rc = rc != 0 ? -rc : crypt->init(&raw, node.c_str());
  if (rc < 0) {
    *problem = std::string("cannot be opened: ") + std::strerror(-rc);
    return -rc == ENOENT || -rc == ENODEV || -rc == ENXIO ? ERROR_NOT_READY : ERROR_GEN_FAILURE;
  }
  std::unique_ptr<crypt_device, decltype(crypt->free)> device(raw, crypt->free);
  rc = host::LibraryFault("crypt_load", node.c_str());
  rc = rc != 0 ? -rc : crypt->load(device.get(), CRYPT_LUKS, nullptr);
  if (rc < 0) {
    *problem = std::string("has no LUKS header that can be read: ") + std::strerror(-rc);
    return -rc == ENODEV || -rc == ENXIO ? ERROR_NOT_READY : ERROR_GEN_FAILURE;
  }
  // The header read now must be the one probed: the name is its UUID's.
  const char* uuid = crypt->getUuid(device.get());
  if (uuid == nullptr || MappingName(uuid) != name) {
    *problem = "no longer holds the LUKS header that was probed";
    return ERROR_NOT_READY;
  }
  // The volume key goes into the mapping's table, as LUKS1's always does,
  // not into a kernel keyring the service has no need to reach.
  (void)crypt->volumeKeyKeyring(device.get(), 0);
  rc = host::LibraryFault("crypt_activate", node.c_str());
  rc = rc != 0 ? -rc
               : crypt->activateByPassphrase(device.get(), name.c_str(), CRYPT_ANY_SLOT, key.bytes.data(),
                                             key.bytes.size(), 0);
  APIRET result = ActivateResult(rc);
  if (result == ERROR_ACCESS_DENIED) {
    *problem = "the key file " + keyFile + " does not open it";
  } else if (result != NO_ERROR) {
    *problem = std::string("cannot be opened as ") + name + ": " + std::strerror(-rc);
  }
  return result;
}

int CloseMapping(const std::string& name, bool deferred) {
  if (!IsOurMapping(name)) return EINVAL;
  std::string problem;
  const CryptLibrary* crypt = Crypt(&problem);
  if (crypt == nullptr) return ELIBACC;
  // Without a device handle: the device it maps may be gone.
  int rc = host::LibraryFault("crypt_deactivate", ("/dev/mapper/" + name).c_str());
  rc = rc != 0 ? -rc : crypt->deactivate(nullptr, name.c_str());
  if (rc == -EBUSY && deferred)
    rc = crypt->deactivateByName(nullptr, name.c_str(), CRYPT_DEACTIVATE_DEFERRED);
  return rc < 0 ? -rc : 0;
}

}  // namespace linux_volumes
