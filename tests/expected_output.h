// The daemon's own texts as they reach standard output and the log: every
// line feed written as CR LF.
#pragma once

#include <string>

#include "velmorand_version.h"

inline const std::string kBanner = "VELMORAND version " VELMORAND_VERSION "\r\n";
inline const std::string kStarted = "VELMORAND started. Waitig for the event.\r\n";
inline const std::string kRefreshing = "Refreshing LVM.\r\n";
inline const std::string kTerminating = "Terminating program\r\n";
inline const std::string kUsage =
    "\rUSAGE: velmorand.exe [-n] [-l logname] [-t msec] [-s] [-?]\r\n"
    "       -n      dont beep in speaker when device added\r\n"
    "       -s      refresh LVM at startup\r\n"
    "       -l      log filename (can be a pipe)\r\n"
    "       -t      time to wait after device detection (default=600ms)\r\n"
    "       -c      automatic check mounted device if it has dirty flag.\r\n"
    "       -?      show this help\r\n";

inline std::string Added(char letter) {
  return std::string("Device ") + letter + ":\\ added.\r\n";
}
inline std::string Checking(char letter) {
  return std::string("Checking drive ") + letter + ": \r\n";
}
inline std::string Checked(char letter) {
  return std::string("Drive ") + letter + ": checked. \r\n";
}
inline std::string CheckFailed(char letter, int rc) {
  return std::string("ERROR: chkdsk ") + letter + ": /f returned rc " + std::to_string(rc) + "\r\n";
}

// The trace line of a finished volume manager call.
inline const std::string kPassDone = "Rediscover_PRMs = 0";
