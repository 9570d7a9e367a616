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
