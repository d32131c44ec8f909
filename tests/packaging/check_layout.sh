#!/usr/bin/env bash
# Checks what users get from the build:
#   install  cmake --install into a temporary prefix; the laid-out files, units whose
#            ExecStart is the installed binary alone, a man page that renders cleanly, and
#            documents every option and variable, and no variable the program would refuse
#   deb      cpack -G DEB; the package's control fields and contents, its units naming
#            /usr/bin/deckwarden, and the upgrade's warning of variables the program refuses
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

# A variable the program does not know stops its start: what a user copies from, $2 (a text
# that $1 names), may name only those in $variables, the program's own.
known_variables() {
  local what=$1 text=$2 name
  for name in $(grep -o 'DECKWARDEN_[A-Z][A-Z_]*' <<<"$text" | sort -u); do
    grep -qx "$name" <<<"$variables" || fail "$what names $name, which deckwarden does not read"
  done
}

# The files an installed prefix ($1) must hold; its units must start $2.
check_tree() {
  local root=$1 unitbin=$2 f
  for f in bin/deckwarden bin/wingsim; do
    [ -x "$root/$f" ] || fail "$f missing or not executable"
  done
  for f in lib/systemd/system/deckwarden.service lib/systemd/system/deckwarden@.service \
    share/man/man1/deckwarden.1.gz share/doc/deckwarden/deckwarden.env.example \
    share/doc/deckwarden/deckwarden-flow.json; do
    [ -s "$root/$f" ] || fail "$f missing or empty"
  done
  # The program's own options and variables, as its usage text lists them.
  local usage options
  usage=$("${emulator[@]}" "$root/bin/deckwarden" -h 2>&1) || true
  options=$(sed -n 's/^  -\([A-Za-z]*\) .*/\1/p' <<<"$usage")
  variables=$(sed -n 's/^  \(DECKWARDEN_[A-Z_]*\)  *-[A-Za-z]*$/\1/p' <<<"$usage")
  [ -n "$variables" ] || fail "the usage text lists no variables"
  local unit
  for unit in deckwarden.service deckwarden@.service; do
    local file=$root/lib/systemd/system/$unit
    [ -f "$file" ] || continue
    # The program reads its settings from the environment itself: the bare binary.
    [ "$(grep -c '^ExecStart=' "$file")" = 1 ] && grep -qx "ExecStart=$unitbin" "$file" ||
      fail "$unit: ExecStart is not $unitbin alone: $(grep '^ExecStart=' "$file")"
    known_variables "$unit" "$(cat "$file")"
    # journald stores up to info: the schedule's routine lines, at debug, stay out.
    grep -qx 'LogLevelMax=info' "$file" || fail "$unit: no LogLevelMax=info"
    # The password must never reach the command line.
    if grep -q -- '^ExecStart=.*mqttpassword' "$file"; then fail "$unit: password on ExecStart"; fi
  done
  local example=$root/share/doc/deckwarden/deckwarden.env.example
  [ -f "$example" ] && known_variables "the settings example" "$(cat "$example")"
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
    # Every option and every variable of the program's own usage text is documented, and the
    # man page names no variable of its own that the program would refuse.
    local name
    for name in $options; do
      grep -q -- "^ *-$name " "$work/man.txt" || fail "man page does not document -$name"
    done
    local variable option
    while read -r variable option; do
      grep -Eq -- "^ *$variable +$option\$" "$work/man.txt" ||
        fail "man page does not list $variable beside $option"
    done < <(sed -n 's/^  \(DECKWARDEN_[A-Z_]*\)  *\(-[A-Za-z]*\)$/\1 \2/p' <<<"$usage")
    known_variables "the man page" "$(gzip -dc "$man")"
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
      ./usr/share/doc/deckwarden/deckwarden.env.example \
      ./usr/share/doc/deckwarden/deckwarden-flow.json; do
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
    # An upgrade names the settings files' variables that would stop a start, and only those;
    # installed into a root of its own, it leaves this system's service manager alone. The
    # script starts the program, which only a native build can do.
    if [ ${#emulator[@]} -eq 0 ] && [ -x "$work/control/postinst" ]; then
      mkdir -p "$work/root/etc/deckwarden"
      printf 'DECKWARDEN_WING=192.168.1.50\n#DECKWARDEN_BORKER=x\nDECKWARDEN_BORKER=b:1883\n' \
        >"$work/root/etc/deckwarden/foh.env"
      printf 'DECKWARDEN_MQTT_PASSWORD=s\nDECKWARDEN_STATUS_TOPIC=\n' >"$work/root/etc/deckwarden/deckwarden.env"
      postinst_err=$(DPKG_ROOT=$work/root "$work/control/postinst" configure 0.0.1 2>&1 >/dev/null) ||
        fail "postinst configure failed: $postinst_err"
      expected="deckwarden: /etc/deckwarden/foh.env sets DECKWARDEN_BORKER, which deckwarden does not read; its unit will not start until that line goes"
      [ "$postinst_err" = "$expected" ] || fail "postinst's warning: \"$postinst_err\", not \"$expected\""
    fi
  fi
  ;;
*)
  echo "usage: $0 install|deb BUILD_DIR CMAKE CPACK" >&2
  exit 2
  ;;
esac

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "packaging $mode: all checks passed"
