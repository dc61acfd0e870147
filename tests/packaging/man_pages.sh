#!/usr/bin/env bash
# The man pages render without a warning, pass mandoc's lint, and
# velmorand(8) documents every switch of the usage text and the daemon's
# fixed message texts.
. "$(dirname "$0")/lib.sh"
need man mandoc
velmorand=$4
# As the build makes them, with the version written in.
pages=("$build/packaging/velmorand.8" "$build/packaging/os2sim.1")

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

finish
