// SPDX-License-Identifier: MIT
// The services' translation of POSIX errors into result codes. The Linux
// volume manager reads the errors of mount(2) and of its folders its own way
// (linux/volume_errors.h); everything else goes through here.
#include "platform/host/kernel/errno_codes.h"

#include <cerrno>

APIRET ErrnoToApiret(int error) {
  switch (error) {
    case 0: return NO_ERROR;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EINTR: return ERROR_INTERRUPT;
    default: return ERROR_GEN_FAILURE;
  }
}
