// The machine of this process, set once at process start.
#include "platform/host/machine/machine.h"

#include <unistd.h>

#include <cstdlib>

namespace {

const MachineOps* current = nullptr;

}  // namespace

void UseMachine(const MachineOps* machine) {
  current = machine;
}

const MachineOps& Machine() {
  if (current == nullptr) {
    static const char kNone[] = "velmorand: no machine chosen\r\n";
    (void)!write(2, kNone, sizeof kNone - 1);
    std::abort();
  }
  return *current;
}
