#!/bin/bash
# The bash completion: installed by cmake --install where bash-completion finds it, and completing
# commands, options, port and baud values and relay's on|off.
# Usage: completion.sh SOURCE_DIR BUILD_DIR
set -u
src=$1
build=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$stage" >/dev/null || fail "cmake --install failed"
script=$stage/share/bash-completion/completions/okavin
[ -f "$script" ] || fail "not installed at share/bash-completion/completions/okavin"

# shellcheck source=/dev/null
source "$script"
complete -p okavin >/dev/null 2>&1 || fail "the script does not register a completion for okavin"

# complete WORDS...: what the completion offers for the last word, sorted, on one line.
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  _okavin
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}
expect() {
  local want=$1
  shift
  local got
  got=$(complete_words "$@")
  [ "$got" = "$want" ] || fail "for [$*] want [$want], got [$got]"
}

okavin=$build/okavin
expect "divider poll preset relay reset scan serve setup" "$okavin" ""
expect "poll preset" "$okavin" --demo p
expect "1 2" "$okavin" scan --port ""
expect "1200 2400 4800 9600" "$okavin" scan --baud ""
expect "off on" "$okavin" relay 1b ""
expect "off" "$okavin" relay --baud 1200 1b of
expect "" "$okavin" relay 1b on ""
expect "--passes" "$okavin" poll 5 --pa
expect "--com1 --com2 --csv" "$okavin" scan --c
expect "--scan-every" "$okavin" serve --sc
expect "--poll --port" "$okavin" serve --demo --po
echo ok
