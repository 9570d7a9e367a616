#!/bin/bash
# What okavin serve does, under strace, against what the shipped unit's sandbox lets it do: every
# system call in the unit's filter, every socket of a family it allows, no memory made writable and
# executable, no namespace, and every serial device on this machine (and the pty it serves here) of
# a family its DeviceAllow lists. The service runs a pass, a relay, the history and the metrics, and a
# read and a relay through its Modbus gateway, on a pty from okavin-nodes and then over tcp: (rfc2217:
# opens the same sockets), with the database, the token, sd_notify and the watchdog, and ends on
# SIGTERM; and once more publishing to mosquitto with a relay set from MQTT.
# usage: unit_sandbox.sh BUILD_DIR
set -uo pipefail
build=$(cd "$1" && pwd)
unit=$build/pkgdoc/okavin-serve.service
for tool in strace systemd-analyze curl mbpoll mosquitto mosquitto_pub python3; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (./dev installs it)"; exit 1; }
done
dir=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The unit's settings, each line of a key (a key given twice adds to it).
setting() { sed -n "s/^$1=//p" "$unit"; }

# The system calls the unit allows: its allow list less the groups it takes out, each group
# expanded by systemd itself.
expand() {
  local name
  for name in "$@"; do
    if [[ $name == @* ]]; then
      expand $(systemd-analyze syscall-filter "$name" | sed -n 's/^    \([@a-z0-9_-]*\)$/\1/p')
    else
      echo "$name"
    fi
  done
}
allowed=() denied=()
while read -r line; do
  if [[ $line == ~* ]]; then denied+=(${line#\~}); else allowed+=($line); fi
done < <(setting SystemCallFilter)
[ ${#allowed[@]} -gt 0 ] || { echo "FAIL: the unit has no SystemCallFilter allow list"; exit 1; }
expand "${allowed[@]}" | sort -u >"$dir/allowed"
expand "${denied[@]}" | sort -u >"$dir/denied"
comm -23 "$dir/allowed" "$dir/denied" >"$dir/permitted"
# SQLite gives the files it makes to the database's owner only when it runs as root, which the
# unit's dynamic user never is.
root_only=()
[ "$(id -u)" -eq 0 ] && root_only=(fchown)
families=$(setting RestrictAddressFamilies | tr ' ' '\n')

# Runs okavin serve on DEVICE under strace (with the options after TRACE), asks it for what the API
# offers, stops it with SIGTERM.
serve_traced() {
  local device=$1 trace=$2 log=$dir/serve.log
  shift 2
  rm -f "$dir/readings.db"* "$log"
  NOTIFY_SOCKET=$dir/notify WATCHDOG_USEC=2000000 strace -f -qq -o "$trace" \
    "$build/okavin" serve --com1 "$device" --poll 1 --scan-every 0 --http 127.0.0.1:0 \
    --token-file "$dir/token" --db "$dir/readings.db" --modbus=127.0.0.1:0 --modbus-writes "$@" 2>"$log" &
  local tracer=$! port="" i
  pids+=("$tracer")
  for i in $(seq 200); do
    port=$(sed -n 's#.*listening on http://127\.0\.0\.1:\([0-9]*\)/.*#\1#p' "$log")
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { fail "okavin serve on $device did not listen: $(cat "$log")"; return; }
  local url=http://127.0.0.1:$port
  for i in $(seq 200); do
    curl -s "$url/api/v1/readings" | grep -q '"reading":"[0-9]' && break
    sleep 0.05
  done
  curl -s "$url/api/v1/readings" | grep -q '"reading":"[0-9]' || fail "no readings on $device"
  curl -s -H "Authorization: Bearer $(cat "$dir/token")" -d '{"state":"on"}' "$url/api/v1/nodes/0x5/relay" |
    grep -q '"answered":true' || fail "the relay on $device was not answered"
  curl -s -o /dev/null "$url/api/v1/readings/history?address=5" || fail "no history on $device"
  curl -s -o /dev/null "$url/metrics" || fail "no metrics on $device"
  local modbus
  modbus=$(sed -n 's#.*modbus gateway on 127\.0\.0\.1:\([0-9]*\),.*#\1#p' "$log")
  mbpoll -m tcp -p "$modbus" -0 -1 -q -a 1 -t 3 -r 0 -c 9 127.0.0.1 | grep -q '^\[8\]:' ||
    fail "no Modbus read on $device"
  mbpoll -m tcp -p "$modbus" -0 -1 -q -o 10 -a 5 -t 0 -r 0 127.0.0.1 1 | grep -q 'Written 1 references' ||
    fail "no relay through the Modbus gateway on $device"
  if [ -n "${mqtt_port:-}" ] && [[ " $* " == *" --mqtt "* ]]; then
    for i in $(seq 100); do grep -q "mqtt: connected" "$log" && break; sleep 0.05; done
    mosquitto_pub -h 127.0.0.1 -p "$mqtt_port" -q 1 -t okavin/bus/node/05/relay/set -m off ||
      fail "the relay set could not be published"
    for i in $(seq 200); do grep -q "relay 05: .*for mqtt" "$log" && break; sleep 0.05; done
    grep -q "relay 05: .*for mqtt" "$log" || fail "the relay set from MQTT did not run: $(cat "$log")"
  fi
  kill -TERM "$(pgrep -P "$tracer" -x okavin-serve)"  # okavin serve has become okavin-serve
  wait "$tracer" || fail "okavin serve on $device ended with status $?: $(cat "$log")"
}

# What the trace shows that the sandbox would refuse.
check_trace() {
  local trace=$1 what=$2 call
  for call in $(sed -nE 's/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p' "$trace" | sort -u); do
    [[ " ${root_only[*]} " == *" $call "* ]] && continue
    grep -qxF "$call" "$dir/permitted" || fail "$what: $call is not in the unit's SystemCallFilter"
  done
  for family in $(grep -oE '^[0-9]+ +socket\(AF_[A-Z0-9]+' "$trace" | sed 's/.*(//' | sort -u); do
    grep -qxF "$family" <<<"$families" || fail "$what: a socket of $family, not in RestrictAddressFamilies"
  done
  grep -E '^[0-9]+ +(mmap|mprotect|pkey_mprotect)\(' "$trace" | grep -E 'PROT_WRITE\|PROT_EXEC|mprotect\(.*PROT_EXEC' |
    head -n 3 | while read -r line; do fail "$what: MemoryDenyWriteExecute refuses $line"; done
  grep -E '^[0-9]+ +(clone3?|unshare|setns)\(.*CLONE_NEW' "$trace" | head -n 3 |
    while read -r line; do fail "$what: RestrictNamespaces refuses $line"; done
  [ -s "$trace" ] || fail "$what: nothing was traced"
}

# A device is reachable where its major's group (/proc/devices) is one DeviceAllow lists.
allowed_device() {
  local major group
  major=$((16#$(stat -L -c %t "$1")))
  group=$(awk -v m="$major" '/^Character devices:/ { c = 1; next } /^$/ { c = 0 } c && $1 == m { print $2 }' /proc/devices)
  setting DeviceAllow | grep -qE "^char-$group rw" || fail "$1 (major $major, $group) is not in the unit's DeviceAllow"
}

"$build/okavin-nodes" --quiet --link "$dir/bus" --nodes 1-9 >/dev/null &
pids+=($!)
for i in $(seq 100); do [ -e "$dir/bus" ] && break; sleep 0.05; done
allowed_device "$dir/bus"
for tty in /dev/ttyS[0-9]* /dev/ttyUSB[0-9]* /dev/ttyACM[0-9]* /dev/ttyAMA[0-9]*; do
  [ -c "$tty" ] && allowed_device "$tty"
done
serve_traced "$dir/bus" "$dir/pty.trace"
check_trace "$dir/pty.trace" "on a pty"

"$build/okavin-nodes" --quiet --listen 127.0.0.1:0 --nodes 1-9 >"$dir/listen" &
pids+=($!)
for i in $(seq 100); do [ -s "$dir/listen" ] && break; sleep 0.05; done
serve_traced "tcp:$(cat "$dir/listen")" "$dir/tcp.trace"
check_trace "$dir/tcp.trace" "over tcp:"

# A broker of the test's own on a free port of the loopback.
mqtt_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nuser %s\n' "$mqtt_port" "$(id -un)" >"$dir/mosquitto.conf"
mosquitto -c "$dir/mosquitto.conf" 2>"$dir/mosquitto.log" &
pids+=($!)
for i in $(seq 100); do grep -q " running" "$dir/mosquitto.log" && break; sleep 0.05; done
serve_traced "$dir/bus" "$dir/mqtt.trace" --mqtt "127.0.0.1:$mqtt_port" --mqtt-commands --mqtt-discovery --bus-name bus
check_trace "$dir/mqtt.trace" "with MQTT"

[ "$failures" -eq 0 ] || exit 1
echo "okavin serve used $(cat "$dir"/*.trace | sed -nE 's/^[0-9]+ +([a-z0-9_]+)\(.*/\1/p' | sort -u | wc -l)" \
  "system calls, all in the unit's filter of $(wc -l <"$dir/permitted")"
