#!/bin/bash
# Regenerates docs/menu.png and docs/polling-data.png from the console running on the demo node bus,
# shown in a real xterm under a virtual X display.
#
# Assumes these Debian packages are installed: xvfb xterm xdotool imagemagick fonts-dejavu-core
#
#   docs/screenshots.sh [OKAVIN_BINARY]     (default: build/okavin)
set -euo pipefail
cd "$(dirname "$0")/.."

okavin=$(realpath "${1:-build/okavin}")
[ -x "$okavin" ] || { echo "no console binary at $okavin (build it first)" >&2; exit 1; }
out=$PWD/docs

display=:${OKAVIN_SHOT_DISPLAY:-77}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
export DISPLAY=$display
for _ in $(seq 50); do xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done

LANG=C.UTF-8 LC_ALL=C.UTF-8 xterm -geometry 80x25+0+0 -fa 'DejaVu Sans Mono' -fs 11 -en UTF-8 \
  -tn xterm-256color -xrm 'XTerm*forceBoxChars: true' -bw 0 -b 0 +sb -title okavin-shot -e "$okavin" --demo &
pids+=($!)

window=
for _ in $(seq 100); do
  window=$(xdotool search --name okavin-shot 2>/dev/null | head -1) && [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "the xterm window did not appear" >&2; exit 1; }
# No window manager runs, so the keyboard focus follows the pointer; keys go in through XTEST, since
# xterm ignores synthetic events sent to a window.
xdotool mousemove 100 100
sleep 1

keys() { xdotool type --delay 80 "$1"; xdotool key Return; sleep 1; }

shot() {
  # The xterm sits at the top left of the root window; crop the root capture to its geometry.
  local geometry
  geometry=$(xdotool getwindowgeometry "$window" | awk '/Geometry:/ {print $2}')
  import -window root -crop "${geometry}+0+0" +repage "$work/raw.png"
  convert "$work/raw.png" -strip -dither None -colors 64 PNG8:"$1"
}

keys 1          # port
keys 3          # baud
shot "$out/menu.png"

xdotool type 1  # Polling data
sleep 1
keys 8          # start address: nodes 08 to 0C answer, 0D to 10 do not
sleep 3         # let the readings run for a while
shot "$out/polling-data.png"

xdotool key Return
sleep 1
ls -l "$out/menu.png" "$out/polling-data.png"
