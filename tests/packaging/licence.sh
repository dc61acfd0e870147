#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The licence is stated once in LICENSE and named at the top of every source
# file: code, scripts, build files, the unit and the man pages.
. "$(dirname "$0")/lib.sh"
need grep

cd "$source"
grep -qx 'MIT License' LICENSE || fail "LICENSE is not the MIT licence"
grep -qF 'Copyright (c) 2026 The VELMORAND developers' LICENSE || fail "LICENSE names no copyright holder"
if [ -e .git ] && command -v git >/dev/null 2>&1; then
  git ls-files >"$scratch/files"
else
  find . -path ./.git -prune -o -path './build*' -prune -o -type f -printf '%P\n' >"$scratch/files"
fi
grep -E '\.(cc|h|c|py|sh|cmake|in|[1-8])$|(^|/)(CMakeLists\.txt|run|postinst|postrm|prerm|bash-completion)$' \
  "$scratch/files" | grep -v '^tests/fuzz/corpus/' | grep -v 'changelog' >"$scratch/sources"
[ "$(wc -l <"$scratch/sources")" -ge 50 ] || fail "too few source files found: $(wc -l <"$scratch/sources")"
while IFS= read -r file; do
  head -n 3 "$file" | grep -q 'SPDX-License-Identifier: MIT' || fail "$file does not name its licence"
done <"$scratch/sources"
finish
