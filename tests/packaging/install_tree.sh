#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# cmake --install puts every file in its place, and the unit names the
# programs under the prefix given at install time; the uninstall target takes
# away exactly that, below the DESTDIR it is given. The settings file goes to
# /etc/velmorand whatever the prefix: the machine reads it there.
. "$(dirname "$0")/lib.sh"
need cmake

expected_files() {
  local prefix=${1#/}
  LC_ALL=C sort <<LIST
$prefix/bin/os2sim
$prefix/bin/velmorand
$prefix/bin/velmorandctl
$(unit_path "$1" | sed 's|^/||')
$(rules_path "$1" | sed 's|^/||')
$prefix/libexec/velmorand/CMD.EXE
$prefix/share/bash-completion/completions/os2sim
$prefix/share/bash-completion/completions/velmorand
$prefix/share/bash-completion/completions/velmorandctl
$prefix/share/doc/velmorand/SECURITY.md
$prefix/share/man/man1/os2sim.1
$prefix/share/man/man1/velmorandctl.1
$prefix/share/man/man5/velmorand.conf.5
$prefix/share/man/man8/velmorand.8
etc/velmorand/machine.conf
LIST
}

n=0
for prefix in /usr /usr/local /opt/velmorand; do
  n=$((n + 1))
  tree=$scratch/tree$n
  install_tree "tree$n" "$prefix"
  diff <(expected_files "$prefix") <(files_below "$tree") >"$scratch/diff" ||
    fail "files installed under $prefix differ from the list: $(cat "$scratch/diff")"

  for file in bin/velmorand bin/os2sim libexec/velmorand/CMD.EXE; do
    [ -x "$tree$prefix/$file" ] || fail "$prefix/$file is not executable"
  done
  unit=$tree$(unit_path "$prefix")
  for file in "$unit" "$tree$prefix/share/man/man8/velmorand.8" "$tree$prefix/share/man/man1/os2sim.1" \
    "$tree$prefix/share/man/man5/velmorand.conf.5" "$tree/etc/velmorand/machine.conf"; do
    mode=$(stat -c %a "$file")
    [ "$mode" = 644 ] || fail "${file#"$tree"} has mode $mode, not 644"
  done

  grep -qx "ExecStart=$prefix/bin/velmorand -s -c" "$unit" ||
    fail "unit under $prefix: $(grep '^ExecStart=' "$unit")"
  grep -qx "Environment=COMSPEC=$prefix/libexec/velmorand/CMD.EXE" "$unit" ||
    fail "unit under $prefix: $(grep '^Environment=' "$unit")"
  if grep -n '@[A-Za-z_]*@' "$unit"; then fail "unit under $prefix keeps a placeholder"; fi

  # The installed programs run, and find no build folder through a run path.
  machine=$scratch/machine$n
  usage=$(OS2_MACHINE=$machine "$tree$prefix/bin/velmorand" -?) || fail "installed velmorand -? failed"
  banner=${usage%%$'\n'*}
  banner=${banner%$'\r'}
  [ "$banner" = "VELMORAND version $version" ] || fail "installed velmorand printed: $banner"
  "$tree$prefix/bin/os2sim" --machine "$machine" init || fail "installed os2sim init failed"
  if command -v readelf >/dev/null 2>&1; then
    for file in bin/velmorand bin/os2sim libexec/velmorand/CMD.EXE; do
      if readelf -d "$tree$prefix/$file" | grep -E 'R(UN)?PATH'; then fail "$prefix/$file has a run path"; fi
    done
  fi

  # The uninstall target, given the same DESTDIR, leaves the tree as it was
  # before; a file of someone else's beside ours stays.
  touch "$tree$prefix/bin/not-ours"
  DESTDIR=$tree cmake --build "$build" --target uninstall >"$scratch/uninstall$n.log" 2>&1 ||
    fail "uninstall failed: $(cat "$scratch/uninstall$n.log")"
  left=$(files_below "$tree")
  [ "$left" = "${prefix#/}/bin/not-ours" ] || fail "uninstall under $prefix left: $left"
  for folder in libexec/velmorand share/doc/velmorand; do
    [ -d "$tree$prefix/$folder" ] && fail "uninstall left the folder $prefix/$folder"
  done
done

finish
