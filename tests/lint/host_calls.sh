#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# No file of the Linux machine, nor of the kernel services both machines
# stand on, calls the host itself: each of their system calls goes through
# host:: (platform/host/instruments/host_calls.h), where a test can fail it. Checked are the calls host:: has and every system call
# of the kernel's own table, with the C library's other names for them.
# Left to the machine are the calls that only give back what it holds or
# ask about the process itself (close, getpid, prctl, clock_gettime, ...).
# Usage: host_calls.sh SOURCE_FOLDER [COMPILER] (the one whose headers name
# the system calls; cc by default)
set -euo pipefail
source=${1:?usage: host_calls.sh SOURCE_FOLDER [COMPILER]}
compiler=${2:-cc}
for tool in grep sed sort comm "$compiler"; do
  command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is not installed"; exit 77; }
done
# The reads below come through process substitution, which is /dev/fd/N.
[ -e /dev/fd/0 ] || { echo "SKIP: no /dev/fd here (it needs /proc)"; exit 77; }

host=$source/platform/host
folders=("$host/linux" "$host/kernel")
header=$host/instruments/host_calls.h
for folder in "${folders[@]}" "$header"; do
  [ -e "$folder" ] || { echo "FAIL: no $folder"; exit 1; }
done

# The calls host:: has, as its header declares them.
wrapped=$(sed -n '/^namespace host {/,/^}/p' "$header" | grep -v '^ *//' | grep -oE '[a-z_0-9]+\(' | tr -d '(' |
  sort -u)
[ "$(wc -w <<<"$wrapped")" -ge 40 ] || { echo "FAIL: too few calls read from $header: $wrapped"; exit 1; }
# Every system call this machine's kernel has, from its headers' own table
# (the __NR_ names of asm/unistd.h), so that a call host:: has not yet is
# found too (a new one needs its line there first).
table=$(printf '#include <asm/unistd.h>\n' | "$compiler" -x c -E -dM - 2>/dev/null |
  sed -n 's/^#define __NR_\([a-z][a-z0-9_]*\) .*/\1/p' | sort -u)
[ "$(wc -w <<<"$table")" -ge 250 ] || { echo "FAIL: too few system calls read from asm/unistd.h"; exit 1; }
# Those the machine keeps: they give back what it holds or ask about the
# process itself.
kept="capget capset clock_gettime close close_range exit exit_group getegid geteuid getgid getpid getppid gettid
  getuid prctl rt_sigprocmask sched_yield"
# The C library's ways to the system under names of their own.
library_calls="closefrom execl execle execlp execv execvp fdopendir fexecve fopen freopen ftw mkdtemp mkstemp nftw
  opendir pclose popen posix_spawn posix_spawnp realpath scandir statvfs fstatvfs system tmpfile wait waitpid"
syscalls=$(comm -23 <(sort -u <<<"$table"$'\n'"$(tr -s ' \n' '\n' <<<"$library_calls")") \
  <(tr -s ' \n' '\n' <<<"$kept" | sort -u))
names=$(tr -s ' \n' '|' <<<"$wrapped $syscalls" | sed 's/^|//; s/|$//')
# A bare call: not host::NAME, nor a member (x.NAME, x->NAME); ::NAME is bare.
call="(^|[^A-Za-z0-9_.>:])(::)?($names) *\\("
# One made by its number, for a call the C library has no name for.
numbered="(^|[^A-Za-z0-9_.>:])(::)?syscall *\\( *SYS_($names)\\b"
# The C++ library's own way to the files.
library='std::(filesystem|ifstream|ofstream|fstream)\b'

# Where a line may keep its call, each with why: FILE|TEXT ON THE LINE.
allowed=(
  # The speaker lists its input devices through the C++ library: the sysfs
  # room has no listing of a class yet.
  "linux/tone.cc|std::filesystem::directory_iterator(root"
)

# Code only, line for line: no comments, no preprocessor lines, no string or character literals.
code_of() {
  sed -E -e 's/^[[:space:]]*(#|\*|\/\*).*$//' -e 's/"([^"\\]|\\.)*"/""/g' -e "s/'([^'\\\\]|\\\\.)*'/''/g" \
    -e 's://.*$::' "$@"
}

# The check must see what it looks for.
sample=$(mktemp)
trap 'rm -f "$sample"' EXIT
printf '%s\n' '  int fd = open(path, O_RDONLY);' '  (void)!::write(fd, "x", 1);' '  DIR* d = opendir(p);' \
  '  std::ifstream in(p);' '  host::open(p, 0); x.read(b); s->stat(p); // open(p)' '  f("stat(p)");' \
  '  int pidfd = syscall(SYS_pidfd_open, child, 0);' '  (void)syscall(SYS_close_range, 3, ~0u, 0u);' >"$sample"
found=$(code_of "$sample" | grep -cE "$call|$numbered|$library" || true)
[ "$found" -eq 5 ] || { echo "FAIL: the check finds $found of the 5 bare calls of its sample"; exit 1; }

failures=0
used=()
while IFS= read -r file; do
  relative=${file#"$host"/}
  while IFS= read -r hit; do
    [ -n "$hit" ] || continue
    line=${hit%%:*}
    text=$(sed -n "${line}p" "$file")
    ok=no
    for entry in "${allowed[@]}"; do
      if [ "${entry%%|*}" = "$relative" ] && [[ $text == *"${entry#*|}"* ]]; then
        ok=yes
        used+=("$entry")
      fi
    done
    if [ "$ok" = no ]; then
      echo "FAIL: $relative:$line calls the host itself: $text"
      failures=$((failures + 1))
    fi
  done < <(code_of "$file" | grep -nE "$call|$numbered|$library" || true)
done < <(find "${folders[@]}" -type f \( -name '*.cc' -o -name '*.h' \) | LC_ALL=C sort)

# An entry no line needs any more goes, so that the list stays what must stay.
for entry in "${allowed[@]}"; do
  [[ "${used[*]-}" == *"$entry"* ]] || {
    echo "FAIL: no line needs the allowed \"$entry\": take it off the list"
    failures=$((failures + 1))
  }
done

if [ "$failures" -ne 0 ]; then
  echo "$failures finding(s): make each call through host:: (a new call is a line in host_calls.h and .cc)"
  exit 1
fi
echo "every host call of platform/host/linux and platform/host/kernel goes through host::"
