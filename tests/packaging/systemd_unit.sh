#!/bin/bash
# The package's systemd unit as systemd-analyze verify reads it, with ExecStart on the program just
# built: any complaint at all fails, a key it ignores included.
# usage: systemd_unit.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
build=$(cd "$2" && pwd)
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze is missing (apt-get install systemd)" >&2
  exit 1
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s#^ExecStart=/usr/bin/okavin #ExecStart=$build/okavin #" "$build/pkgdoc/okavin-serve.service" >"$dir/okavin-serve.service"
grep -q "^ExecStart=$build/okavin serve " "$dir/okavin-serve.service"
said=$(cd "$dir" && systemd-analyze verify --man=no okavin-serve.service 2>&1) || { echo "$said" >&2; exit 1; }
if [ -n "$said" ]; then
  echo "$said" >&2
  exit 1
fi
echo "systemd-analyze verify: no complaint"
