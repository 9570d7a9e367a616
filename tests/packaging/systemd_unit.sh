#!/bin/bash
# The package's systemd unit as systemd reads it, with ExecStart on the program just built:
# systemd-analyze verify has no complaint at all (a key it ignores included), systemd-analyze security
# scores it 2.5 or lower ("OK"), and the default file puts the database in the unit's state directory.
# usage: systemd_unit.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$(cd "$2" && pwd)
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze is missing (apt-get install systemd)" >&2
  exit 1
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
unit=$dir/okavin-serve.service
sed "s#^ExecStart=/usr/bin/okavin #ExecStart=$build/okavin #" "$build/pkgdoc/okavin-serve.service" >"$unit"
grep -q "^ExecStart=$build/okavin serve " "$unit"
said=$(cd "$dir" && systemd-analyze verify --man=no okavin-serve.service 2>&1) || { echo "$said" >&2; exit 1; }
if [ -n "$said" ]; then
  echo "$said" >&2
  exit 1
fi
echo "systemd-analyze verify: no complaint"

# The exposure score, from the unit file alone (no running systemd needed): 10 is wide open.
assessed=$(cd "$dir" && systemd-analyze security --offline=yes okavin-serve.service 2>&1) || true
score=$(sed -n 's/^→ Overall exposure level for okavin-serve.service: \([0-9.]*\) .*/\1/p' <<<"$assessed")
if [ -z "$score" ]; then
  echo "systemd-analyze security gave no score: $assessed" >&2
  exit 1
fi
if ! awk -v s="$score" 'BEGIN { exit !(s <= 2.5) }'; then
  grep '✗' <<<"$assessed" >&2
  echo "systemd-analyze security scores the unit $score, above 2.5" >&2
  exit 1
fi
echo "systemd-analyze security: $score"

# The database the default options name is in the state directory, where the unit lets it write.
state=/var/lib/$(sed -n 's/^StateDirectory=//p' "$unit")
db=$(sed -n 's/^OKAVIN_SERVE_OPTIONS=.*--db \([^ "]*\).*/\1/p' "$src/packaging/systemd/okavin-serve.default")
case $db in
  "$state"/*) echo "the default database $db is in the state directory $state" ;;
  *) echo "the default file's --db '$db' is not in the unit's state directory $state" >&2; exit 1 ;;
esac

# The default file names no device (a port of the machine may be its serial console), and the unit
# gives the one set to --com1.
defaults=$src/packaging/systemd/okavin-serve.default
if ! grep -qx 'OKAVIN_DEVICE=' "$defaults" || grep -Eq '^OKAVIN_SERVE_OPTIONS=.*--(com1|com2|demo)' "$defaults"; then
  echo "the default file names a device: $(grep '^OKAVIN_' "$defaults")" >&2
  exit 1
fi
grep -q '^ExecStart=.* serve --com1 ${OKAVIN_DEVICE} ' "$unit" || { echo "ExecStart does not give OKAVIN_DEVICE to --com1" >&2; exit 1; }

# The start condition as systemd runs it (its words split as systemd splits them, ${OKAVIN_DEVICE} one
# word, $$ a dollar): without a device it skips the start (1 to 254) saying where to set one; with
# one, a name with a space in it too, it lets the start go on.
condition() {
  python3 - "$unit" "$1" <<'PY'
import shlex, subprocess, sys
line = next(l for l in open(sys.argv[1]) if l.startswith('ExecCondition='))
words = [w.replace('${OKAVIN_DEVICE}', sys.argv[2]).replace('$$', '$') for w in shlex.split(line.split('=', 1)[1])]
sys.exit(subprocess.run(words).returncode)
PY
}
said=$(condition "" 2>&1) && status=0 || status=$?
if [ "$status" -lt 1 ] || [ "$status" -gt 254 ] || [[ $said != *"no device is set"*"OKAVIN_DEVICE in /etc/default/okavin-serve"* ]]; then
  echo "with no device the start condition gave status $status and said: $said" >&2
  exit 1
fi
echo "no device: the start is skipped: $said"
for device in /dev/ttyUSB0 "rfc2217:[::1]:2000" "/dev/serial/by-id/usb-a b"; do
  said=$(condition "$device" 2>&1) || { echo "with the device $device the start condition refused it: $said" >&2; exit 1; }
done
echo "a device set: the start goes on"
