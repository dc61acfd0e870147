#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# No file of the Linux machine calls the host itself: each of its system
# calls goes through host:: (platform/host/instruments/host_calls.h), where a
# test can fail it. Checked are the calls host:: has and those it has not
# yet (a new one needs its line there first). Left to the machine are the
# calls that only give back what it holds or ask about the process itself:
# close, closedir, readdir, getpid, geteuid, pthread_sigmask, prctl.
# Usage: host_calls.sh SOURCE_FOLDER
set -euo pipefail
source=${1:?usage: host_calls.sh SOURCE_FOLDER}
for tool in grep sed sort; do
  command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is not installed"; exit 77; }
done
# The reads below come through process substitution, which is /dev/fd/N.
[ -e /dev/fd/0 ] || { echo "SKIP: no /dev/fd here (it needs /proc)"; exit 77; }

machine=$source/platform/host/linux
header=$source/platform/host/instruments/host_calls.h
if [ ! -d "$machine" ] || [ ! -f "$header" ]; then
  echo "FAIL: no $machine or $header"
  exit 1
fi

# The calls host:: has, as its header declares them.
wrapped=$(sed -n '/^namespace host {/,/^}/p' "$header" | grep -v '^ *//' | grep -oE '[a-z_0-9]+\(' | tr -d '(' |
  sort -u)
[ "$(wc -w <<<"$wrapped")" -ge 40 ] || { echo "FAIL: too few calls read from $header: $wrapped"; exit 1; }
# And those it has not: the machine must not make them bare either.
unwrapped="accept chdir connect dup dup2 dup3 epoll_wait execl execlp execv execve execvp faccessat fchdir fchown
  fchownat fdatasync fexecve fopen freopen fstatfs fstatvfs fsync ftruncate futimens kill lchown link
  linkat lseek mkdtemp mknod mknodat mkstemp mmap pipe popen posix_spawn posix_spawnp ppoll pselect pwrite recvfrom
  recvmsg renameat2 select sendmsg sendto setsockopt shutdown statfs symlink symlinkat sync system tmpfile truncate
  umount utimensat vfork waitpid"
names=$(tr -s ' \n' '|' <<<"$wrapped $unwrapped" | sed 's/^|//; s/|$//')
# A bare call: not host::NAME, nor a member (x.NAME, x->NAME); ::NAME is bare.
call="(^|[^A-Za-z0-9_.>:])(::)?($names) *\\("
# The C++ library's own way to the files.
library='std::(filesystem|ifstream|ofstream|fstream)\b'

# Where a line may keep its call, each with why: FILE|TEXT ON THE LINE.
allowed=(
  # The speaker lists its input devices through the C++ library: the sysfs
  # room has no listing of a class yet.
  "tone.cc|std::filesystem::directory_iterator(root"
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
  '  std::ifstream in(p);' '  host::open(p, 0); x.read(b); s->stat(p); // open(p)' '  f("stat(p)");' >"$sample"
found=$(code_of "$sample" | grep -cE "$call|$library" || true)
[ "$found" -eq 4 ] || { echo "FAIL: the check finds $found of the 4 bare calls of its sample"; exit 1; }

failures=0
used=()
while IFS= read -r file; do
  relative=${file#"$machine"/}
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
  done < <(code_of "$file" | grep -nE "$call|$library" || true)
done < <(find "$machine" -type f \( -name '*.cc' -o -name '*.h' \) | LC_ALL=C sort)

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
echo "every host call of platform/host/linux goes through host::"
