#!/usr/bin/env bash
# Checks what users get from the build:
#   install  cmake --install into a temporary prefix; the laid-out files, units whose
#            ExecStart names the installed binary, and a man page that renders cleanly
#   deb      cpack -G DEB; the package's control fields and contents, its units naming
#            /usr/bin/deckwarden
# Usage: check_layout.sh install|deb BUILD_DIR CMAKE CPACK ARCH [EMULATOR...]
#   ARCH      the Debian architecture the package must name
#   EMULATOR  what starts the built programs in a cross build (with its arguments)
set -euo pipefail

mode=$1 build=$(cd "$2" && pwd) cmake=$3 cpack=$4 arch=$5
shift 5
emulator=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The files an installed prefix ($1) must hold; its units must start $2.
check_tree() {
  local root=$1 unitbin=$2 f
  for f in bin/deckwarden bin/wingsim; do
    [ -x "$root/$f" ] || fail "$f missing or not executable"
  done
  for f in lib/systemd/system/deckwarden.service lib/systemd/system/deckwarden@.service \
    share/man/man1/deckwarden.1.gz share/doc/deckwarden/deckwarden.env.example; do
    [ -s "$root/$f" ] || fail "$f missing or empty"
  done
  local unit
  for unit in deckwarden.service deckwarden@.service; do
    local file=$root/lib/systemd/system/$unit
    [ -f "$file" ] || continue
    grep -qx "ExecStart=$unitbin -wing=\${DECKWARDEN_WING} .*" "$file" ||
      fail "$unit: ExecStart does not start $unitbin: $(grep '^ExecStart=' "$file")"
    # Every option in "=" form, so that an empty value stays an (empty) value.
    local opt
    for opt in wing recv recvIP mqttbroker mqtttopic mqttusername mqttclientid mqttstatustopic mqttdiscovery mqttcafile mqttcert mqttkey; do
      grep -q -- "^ExecStart=.* -$opt=\${" "$file" || fail "$unit: -$opt not passed in = form"
    done
    # journald stores up to info: the schedule's routine lines, at debug, stay out.
    grep -qx 'LogLevelMax=info' "$file" || fail "$unit: no LogLevelMax=info"
    # The password must never reach the command line.
    if grep -q -- '^ExecStart=.*mqttpassword' "$file"; then fail "$unit: password on ExecStart"; fi
  done
  local man=$root/share/man/man1/deckwarden.1.gz
  if [ -f "$man" ]; then
    local warnings
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$man" 2>&1 >"$work/man.txt") ||
      fail "man -l failed"
    [ -z "$warnings" ] || fail "man page warnings: $warnings"
    local section
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS ALERTS LOG ENVIRONMENT "EXIT STATUS" \
      FILES EXAMPLES "SEE ALSO"; do
      grep -qx "$section" "$work/man.txt" || fail "man page lacks the section $section"
    done
    grep -q '@[A-Z_]*@' "$work/man.txt" && fail "man page has an unfilled placeholder"
    # Every option of the program's own usage text is documented.
    local name
    for name in $("${emulator[@]}" "$root/bin/deckwarden" -h 2>&1 | sed -n 's/^  -\([A-Za-z]*\) .*/\1/p'); do
      grep -q -- "^ *-$name " "$work/man.txt" || fail "man page does not document -$name"
    done
  fi
}

case $mode in
install)
  prefix=$work/prefix
  "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" ||
    { cat "$work/install.log" >&2; fail "cmake --install failed"; }
  check_tree "$prefix" "$prefix/bin/deckwarden"
  "${emulator[@]}" "$prefix/bin/deckwarden" -h 2>&1 | grep -q '^Usage of ' ||
    fail "installed deckwarden -h prints no usage"
  "${emulator[@]}" "$prefix/bin/wingsim" -h >/dev/null 2>&1 || fail "installed wingsim -h fails"
  # The units as systemd reads them; the instance is verified under a name of its own.
  if command -v systemd-analyze >/dev/null 2>&1; then
    mkdir "$work/units"
    cp "$prefix/lib/systemd/system/deckwarden.service" "$work/units/"
    cp "$prefix/lib/systemd/system/deckwarden@.service" "$work/units/deckwarden@stage.service"
    for unit in deckwarden.service deckwarden@stage.service; do
      out=$(cd "$work/units" && MANPATH=$prefix/share/man systemd-analyze verify "./$unit" 2>&1) ||
        fail "systemd-analyze verify $unit: $out"
      [ -z "$out" ] || fail "systemd-analyze verify $unit: $out"
    done
  fi
  ;;
deb)
  (cd "$work" && "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
  deb=$(find "$work/out" -maxdepth 1 -name 'deckwarden_*.deb' | head -n 1)
  if [ -z "$deb" ]; then
    fail "no deckwarden_*.deb made"
  else
    [ "$(dpkg-deb -f "$deb" Package)" = deckwarden ] || fail "package name: $(dpkg-deb -f "$deb" Package)"
    [ "$(dpkg-deb -f "$deb" Maintainer)" = "deckwarden developers" ] || fail "maintainer: $(dpkg-deb -f "$deb" Maintainer)"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "architecture: $(dpkg-deb -f "$deb" Architecture), not $arch"
    [[ $deb == */deckwarden_*_"$arch".deb ]] || fail "file name does not end in _$arch.deb: ${deb##*/}"
    depends=$(dpkg-deb -f "$deb" Depends)
    for lib in libssl3 libc6 libstdc++6; do
      [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
    done
    suggests=$(dpkg-deb -f "$deb" Suggests)
    [[ $suggests == *"mosquitto,"* ]] || fail "Suggests lacks mosquitto: $suggests"
    dpkg-deb -c "$deb" >"$work/contents.txt"
    for f in ./usr/bin/deckwarden ./usr/bin/wingsim ./usr/lib/systemd/system/deckwarden.service \
      ./usr/lib/systemd/system/deckwarden@.service ./usr/share/man/man1/deckwarden.1.gz \
      ./usr/share/doc/deckwarden/deckwarden.env.example; do
      grep -q " $f\$" "$work/contents.txt" || fail "package lacks $f"
    done
    # Nothing of the build or staging folders may leak into the package.
    if grep -v ' \./usr/' "$work/contents.txt" | grep -qv ' \./$'; then
      fail "package holds files outside /usr: $(grep -v ' \./usr/' "$work/contents.txt")"
    fi
    dpkg-deb -x "$deb" "$work/root"
    check_tree "$work/root/usr" /usr/bin/deckwarden
    dpkg-deb -e "$deb" "$work/control"
    for script in postinst prerm postrm; do
      [ -x "$work/control/$script" ] || fail "maintainer script $script missing"
    done
  fi
  ;;
*)
  echo "usage: $0 install|deb BUILD_DIR CMAKE CPACK" >&2
  exit 2
  ;;
esac

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "packaging $mode: all checks passed"
