// SPDX-License-Identifier: MIT
// Faults of the host calls (platform/host/instruments/host_calls.h) for the
// Linux machine's tests, which run it in this process: each row fails uses
// of one call, found by the path the call acts on, or by their count alone.
// A row by path keeps failing the use it means when another call of the
// same name is added elsewhere.
#pragma once

#include <fnmatch.h>
#include <pthread.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/host/instruments/instruments.h"

struct HostCallFaultRow {
  // By count: the nth use of call (from 1) and those after it, up to times
  // of them, fail with error.
  HostCallFaultRow(const char* c, int n, int e, int t = 1) : call(c), nth(n), error(e), times(t) {}
  // By path: of the uses of call whose path matches the pattern (fnmatch(3),
  // "*" matching "/" too), the nth and those after it, up to times of them.
  HostCallFaultRow(const char* c, const char* p, int e, int n = 1, int t = 1)
      : call(c), path(p), nth(n), error(e), times(t) {}

  const char* call;            // a literal: GCC 12 at -O3 misreads a table of strings as uninitialized
  const char* path = nullptr;  // a pattern; nullptr for any path
  int nth = 1;
  int error = 0;
  int times = 1;
  int seen = 0;  // the uses that matched so far
};

// A row that fails nothing: a call no machine makes.
inline const HostCallFaultRow kNoHostCallFault = {"none", 1, 0, 0};

namespace host_call_faults {

inline std::mutex lock;  // the machine's own threads make host calls too
inline std::vector<HostCallFaultRow> rows;

// A child between fork and exec makes host calls too (dup2, execve): the
// lock is held across the fork, so that no other thread holds it there.
inline const bool kLockKeptAcrossFork = [] {
  return pthread_atfork([] { lock.lock(); }, [] { lock.unlock(); }, [] { lock.unlock(); }) == 0;
}();

inline int FaultOf(const char* call, const char* path) {
  std::lock_guard<std::mutex> hold(lock);
  int error = 0;
  for (HostCallFaultRow& row : rows) {
    if (std::strcmp(row.call, call) != 0 || (row.path != nullptr && fnmatch(row.path, path, 0) != 0))
      continue;
    int n = ++row.seen;
    if (error == 0 && n >= row.nth && n < row.nth + row.times) error = row.error;
  }
  return error;
}

inline const Instruments kInstruments = {nullptr, nullptr, FaultOf, nullptr};

}  // namespace host_call_faults

// Fails the host calls as the rows say while it lives.
class HostCallFaults {
 public:
  explicit HostCallFaults(std::vector<HostCallFaultRow> rows) {
    {
      std::lock_guard<std::mutex> hold(host_call_faults::lock);
      host_call_faults::rows = std::move(rows);
    }
    InstallInstruments(&host_call_faults::kInstruments);
  }
  ~HostCallFaults() {
    InstallInstruments(nullptr);
    std::lock_guard<std::mutex> hold(host_call_faults::lock);
    host_call_faults::rows.clear();
  }
  HostCallFaults(const HostCallFaults&) = delete;
  HostCallFaults& operator=(const HostCallFaults&) = delete;
};
