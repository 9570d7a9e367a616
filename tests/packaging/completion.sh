#!/bin/bash
# The bash completion: installed by cmake --install where bash-completion finds it under the name of
# each program, and completing what the programs themselves list: commands, options, the words of
# option values and operands, device and file names.
# Usage: completion.sh SOURCE_DIR BUILD_DIR
set -u
src=$1
build=$(cd "$2" && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$stage" >/dev/null || fail "cmake --install failed"
for program in okavin okavin-nodes; do
  script=$stage/share/bash-completion/completions/$program
  [ -f "$script" ] || fail "not installed at share/bash-completion/completions/$program"
  # shellcheck source=/dev/null
  source "$script"
  complete -p "$program" >/dev/null 2>&1 || fail "the script does not register a completion for $program"
done
# File names are completed from here: an empty folder but for one file.
mkdir "$stage/cwd" && cd "$stage/cwd" && touch readings.csv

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
nodes=$build/okavin-nodes
expect "divider help poll preset relay reset scan serve setup" "$okavin" ""
expect "poll preset" "$okavin" --demo p
expect "poll preset" "$okavin" help p
expect "1 2" "$okavin" scan --port ""
expect "1200 2400 4800 9600" "$okavin" scan --baud ""
expect "1200 2400 4800 9600" "$okavin" scan --baud = ""
expect "off on" "$okavin" relay 1b ""
expect "off" "$okavin" relay --baud 1200 1b of
expect "off" "$okavin" relay --baud = 1200 1b of
expect "off on" "$okavin" relay --json --wait 5 1b ""
expect "" "$okavin" relay 1b on ""
expect "0 1" "$okavin" setup 5 ""
expect "0 1 2 3 4 5 6 7 8 9" "$okavin" setup 5 1 0 1 0 ""
expect "--passes" "$okavin" poll 5 --pa
expect "--wait" "$okavin" scan --wa
# After the command, only the options that command takes.
expect "--com1 --com2" "$okavin" scan --c
expect "--com1 --com2 --csv" "$okavin" poll 5 --c
expect "--db --demo" "$okavin" serve --d
serve_options=" $(complete_words "$okavin" --demo serve --) "
for option in --csv --passes --json --wait --log --log-every; do
  [[ $serve_options != *" $option "* ]] || fail "serve -- offers $option, which serve refuses:$serve_options"
done
for option in --http --poll --db --token-file --port --baud --retries --demo --com1 --help; do
  [[ $serve_options == *" $option "* ]] || fail "serve -- does not offer $option:$serve_options"
done
expect "--log --log-every" "$okavin" --lo
expect "tcp:" "$okavin" scan --com1 t
expect "rfc2217:" "$okavin" scan --com2 rf
expect "readings.csv" "$okavin" poll 5 --csv r
expect "readings.csv" "$okavin" --log = r
expect "" "$okavin" scan --rx-timeout ""

expect "--link --listen" "$nodes" --li
expect "--baud --burst" "$nodes" --b
expect "readings.csv" "$nodes" --link r
expect "" "$nodes" --turnaround ""
# A program that is not there offers nothing, and says nothing.
[ -z "$(complete_words "$stage/no-such-okavin" "" 2>&1)" ] || fail "a missing program gave words"
expect "--scan-every" "$okavin" serve --sc
expect "--poll --port" "$okavin" serve --demo --po
echo ok
