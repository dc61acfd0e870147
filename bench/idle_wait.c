// SPDX-License-Identifier: MIT
/* The baseline of the idle and memory figures: a minimal C program that
 * announces itself and then only waits, as the daemon does between attach
 * events. SIGTERM ends it. */
#include <stdio.h>
#include <unistd.h>

int main(void) {
  puts("idle_wait started");
  fflush(stdout);
  for (;;) pause();
}
