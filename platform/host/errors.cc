// POSIX errors become result codes here and nowhere else.
#include <cerrno>

#include "platform/host/host.h"

// Folds errno values into fewer result codes, so the caller cannot recover the exact cause; pass
// errno straight after the failed call, before another call overwrites it.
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
    // Any errno not listed, such as EIO, still comes back as a failure, never as NO_ERROR.
    default: return ERROR_GEN_FAILURE;
  }
}
