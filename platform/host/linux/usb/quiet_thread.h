// SPDX-License-Identifier: MIT
// The USB wing's own threads (the release and the fence's lift) take no
// signal: they are the platform's to take, on its main thread.
#pragma once

#include <pthread.h>

#include <csignal>
#include <system_error>
#include <thread>

namespace linux_usb {

// Starts body on a detached thread with every signal blocked; false when no
// thread can be had.
inline bool StartQuietThread(void (*body)()) {
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  bool started = true;
  try {
    std::thread(body).detach();
  } catch (const std::system_error&) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return started;
}

}  // namespace linux_usb
