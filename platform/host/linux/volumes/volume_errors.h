// SPDX-License-Identifier: MIT
// The volume manager's own reading of errno, beside the platform's common
// one (kernel/errno_codes.h): what a failed device or folder call means for
// a pass.
#pragma once

#include <cerrno>

#include "platform/os2def.h"

// ERROR_NOT_READY when the error says the device went away, else otherwise.
inline APIRET VolumeDeviceError(int error, APIRET otherwise) {
  return error == ENOENT || error == ENXIO || error == ENODEV || error == ENOMEDIUM || error == ENOTBLK
             ? ERROR_NOT_READY
             : otherwise;
}

// A folder or file of ours that could not be made or written.
inline APIRET VolumeFolderError(int error) {
  return error == EACCES || error == EPERM || error == EROFS ? ERROR_ACCESS_DENIED : ERROR_WRITE_FAULT;
}
