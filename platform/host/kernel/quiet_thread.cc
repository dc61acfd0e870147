// SPDX-License-Identifier: MIT
#include "platform/host/kernel/quiet_thread.h"

#include <pthread.h>

#include <csignal>
#include <system_error>
#include <thread>

// Blocks every signal before creating the thread, which inherits the caller's mask, then restores
// that mask whether or not the thread started.
bool StartQuietThread(void (*body)()) {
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
