#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Where there is no /dev/pts (a chroot, a bare container), the console test
# skips at once with its reason instead of waiting for a console that was
# never made. A mount namespace of its own hides /dev/pts under an empty
# tmpfs, so that openpty fails with ENODEV as it does in such a chroot; the
# test's own time limit catches a wait.
# Usage: console_without_pty.sh TEST_BINARY
set -euo pipefail
binary=${1:?usage: console_without_pty.sh TEST_BINARY}
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root, for a mount namespace of its own"; exit 77; }
command -v unshare >/dev/null 2>&1 || { echo "SKIP: unshare is not installed"; exit 77; }
unshare -m true 2>/dev/null || { echo "SKIP: no mount namespace of its own can be made here"; exit 77; }
out=$(unshare -m --propagation private sh -c '
  mount -t tmpfs none /dev/pts || exit 3
  exec "$0" --gtest_filter=Console.ShowsEachMessageAsSoonAsItIsWritten' "$binary" 2>&1) || {
  echo "FAIL: the test binary ended with $?: $out"
  exit 1
}
grep -q '^\[  SKIPPED \] Console.ShowsEachMessageAsSoonAsItIsWritten' <<<"$out" ||
  { echo "FAIL: not skipped: $out"; exit 1; }
grep -q 'no pseudo-terminal here (openpty: ' <<<"$out" || { echo "FAIL: no reason given: $out"; exit 1; }
echo "skipped at once: $(grep -o 'no pseudo-terminal here[^)]*)' <<<"$out" | head -n 1)"
