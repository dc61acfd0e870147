#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The man pages render without a warning, pass mandoc's lint, and
# velmorand(8) documents every switch of the usage text and the daemon's
# fixed message texts; velmorand.conf(5) every key of the shipped settings.
. "$(dirname "$0")/lib.sh"
need man mandoc
velmorand=$4
# As the build makes them, with the version written in.
pages=("$build/packaging/velmorand.8" "$build/packaging/os2sim.1" "$build/packaging/velmorand.conf.5"
  "$build/packaging/velmorandctl.1")

for page in "${pages[@]}"; do
  name=$(basename "$page")
  if ! LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >"$scratch/$name.txt" 2>"$scratch/$name.err"; then
    fail "man -l $name failed"
  fi
  [ -s "$scratch/$name.err" ] && fail "man -l $name warns: $(cat "$scratch/$name.err")"
  [ -s "$scratch/$name.txt" ] || fail "man -l $name rendered nothing"
  if ! mandoc -T lint "$page" >"$scratch/$name.lint" 2>&1 || [ -s "$scratch/$name.lint" ]; then
    fail "mandoc -T lint $name: $(cat "$scratch/$name.lint")"
  fi
done

# The pages in the source read as pages too (man -l): no placeholder shows,
# and the build's differ from them only in the version.
for name in velmorand.8 os2sim.1 velmorand.conf.5 velmorandctl.1; do
  LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$source/packaging/$name" >"$scratch/$name.source.txt" 2>/dev/null
  grep -n '@[A-Z_]*@' "$scratch/$name.source.txt" >"$scratch/$name.placeholder" &&
    fail "man -l packaging/$name shows a placeholder: $(cat "$scratch/$name.placeholder")"
  diff <(sed "s/velmorand $version/velmorand/; s/VELMORAND version $version/VELMORAND version X.Y.Z/" \
    "$build/packaging/$name") "$source/packaging/$name" >"$scratch/$name.diff" ||
    fail "the built $name differs from the source's beyond the version: $(cat "$scratch/$name.diff")"
done

# Rendered wide and in ASCII, so that no line breaks and every hyphen is '-'.
# Searched as files, never through "| grep -q": under pipefail the writer's
# SIGPIPE when grep stops early would count as a miss.
LC_ALL=C MANWIDTH=300 man -l "${pages[0]}" 2>/dev/null | sed 's/ *$//' >"$scratch/page"
tr -s ' ' <"$scratch/page" >"$scratch/page.squeezed"
tail -n 1 "$scratch/page" >"$scratch/page.footer"
sed -n '/^SYNOPSIS/,/^DESCRIPTION/p' "$scratch/page" >"$scratch/page.synopsis"
OS2_MACHINE=$scratch/machine "$velmorand" -? | tr -d '\r' >"$scratch/usage"

banner=$(head -n 1 "$scratch/usage")
[ "$banner" = "VELMORAND version $version" ] || fail "banner: $banner"
grep -q "velmorand $version" "$scratch/page.footer" || fail "page footer names no version $version"

switches=$(sed -n 's/^ \{7\}-\(.\) .*/\1/p' "$scratch/usage" | tr -d '\n')
[ "${#switches}" -ge 6 ] || fail "usage text read as switches: $switches"  # six today: n s l t c ?
for ((i = 0; i < ${#switches}; i++)); do
  switch=${switches:i:1}
  # An entry in OPTIONS, the switch in the synopsis, and its usage line.
  grep -qE "^ {7}-[$switch]( |\$)" "$scratch/page" || fail "no OPTIONS entry for -$switch"
  grep -qF "[-$switch" "$scratch/page.synopsis" || fail "-$switch not in SYNOPSIS"
  line=$(grep -E "^ {7}-[$switch] " "$scratch/usage" | tr -s ' ')
  grep -qF -- "$line" "$scratch/page.squeezed" || fail "usage line not in the page: $line"
done
first=$(sed -n 2p "$scratch/usage")
grep -qF -- "$first" "$scratch/page" || fail "usage line not in the page: $first"
grep -qF '/n is -n' "$scratch/page" || fail "the / form is not described"

# The texts that never change, as the daemon writes them.
while IFS= read -r text; do
  grep -qF -- "$text" "$scratch/page" || fail "message not in the page: $text"
done <<'TEXTS'
VELMORAND started. Waitig for the event.
Refreshing LVM.
Device X:\ added.
Checking drive X:
Drive X: checked.
ERROR: chkdsk X: /f returned rc N
Terminating program
ERROR: DosSetExceptionHandler error: return code = N
ERROR: can`t query number devices, rc=N
ERROR: Can`t create event sem.
ERROR: Rediscover_PRMs returned N
ERROR: DosAcknowledgeSignalException: return code = N
velmorand: illegal option -- x
velmorand: option requires an argument -- t
TEXTS

for section in NAME SYNOPSIS DESCRIPTION OPTIONS MESSAGES 'EXIT STATUS' 'LOG AND PIPES' SIGNALS \
  ENVIRONMENT FILES RIGHTS EXAMPLES 'SEE ALSO'; do
  grep -qx "$section" "$scratch/page" || fail "no section $section"
done

# velmorandctl(1): its usage, every exit code, and the daemon's reply texts.
LC_ALL=C MANWIDTH=300 man -l "$build/packaging/velmorandctl.1" 2>/dev/null | sed 's/ *$//' | tr -s ' ' >"$scratch/ctl"
"$(dirname "$velmorand")/velmorandctl" --help | sed -n 's/^Usage: *//p; s/^ \{7\}\(velmorandctl \)/\1/p' >"$scratch/ctl.usage"
[ "$(wc -l <"$scratch/ctl.usage")" -ge 2 ] || fail "velmorandctl --help read as: $(cat "$scratch/ctl.usage")"
while IFS= read -r line; do
  grep -qF -- "$line" "$scratch/ctl" || fail "velmorandctl usage line not in its page: $line"
done <"$scratch/ctl.usage"
for code in 0 1 2 3; do
  grep -qE "^ [0-9]? ?$code " "$scratch/ctl" || grep -qE "^ $code\b" "$scratch/ctl" || fail "velmorandctl exit code $code not documented"
done
while IFS= read -r text; do
  grep -qF -- "$text" "$scratch/ctl" || fail "velmorandctl message not in its page: $text"
done <<'TEXTS'
Drive X: can be removed.
Drive X: is not in use.
Drive C: is the system's own and cannot be ejected.
Drive E: is in use by:
It stays mounted: close what holds it, or eject --force E:
Only root and the members of the media group may list and eject drives.
velmorandctl: the daemon is not running (no control socket at
velmorandctl: the daemon gave no answer
TEXTS
for section in NAME SYNOPSIS DESCRIPTION COMMANDS MESSAGES 'EXIT STATUS' ENVIRONMENT FILES EXAMPLES 'SEE ALSO'; do
  grep -qx "$section" "$scratch/ctl" || fail "velmorandctl(1) has no section $section"
done

grep -qF 'velmorand.conf(5)' "$scratch/page" || fail "velmorand(8) does not point to velmorand.conf(5)"

# Each section and key of the shipped settings file, where the page lists
# them: "[section]" as a subsection, "key = ..." as an entry below it.
LC_ALL=C MANWIDTH=300 man -l "${pages[2]}" 2>/dev/null | sed 's/ *$//' >"$scratch/conf.page"
sections=$(sed -n 's/^\[\([a-z]*\)\]$/\1/p' "$source/packaging/machine.conf")
[ "$(wc -w <<<"$sections")" -ge 4 ] || fail "machine.conf read as sections: $sections"
for section in $sections; do
  grep -qx "   \[$section\]" "$scratch/conf.page" || fail "velmorand.conf(5) has no [$section]"
done
keys=$(sed -n 's/^# \{0,1\}\([a-z][a-z0-9-]*\) =.*/\1/p' "$source/packaging/machine.conf")
[ "$(wc -w <<<"$keys")" -ge 16 ] || fail "machine.conf read as keys: $keys"
for key in $keys; do
  case $key in
    vfat | exfat | ntfs | ext2 | ext3 | ext4 | iso9660 | udf) entry=type ;;  # the one entry for every type
    *) entry=$key ;;
  esac
  grep -qE "^ {7}$entry = " "$scratch/conf.page" || fail "velmorand.conf(5) has no entry for $key"
  grep -qwF -- "$key" "$scratch/conf.page" || fail "velmorand.conf(5) never names $key"
done
for section in NAME SYNOPSIS DESCRIPTION FORMAT KEYS DIAGNOSTICS ENVIRONMENT FILES EXAMPLES 'SEE ALSO'; do
  grep -qx "$section" "$scratch/conf.page" || fail "velmorand.conf(5) has no section $section"
done

finish
