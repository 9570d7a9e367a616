#!/bin/bash
# ./dev run by a user who is not root, on a machine without sudo, with packages missing: it must name the
# packages to install and how, and end with status 1, instead of failing on a missing sudo.
# Usage: dev_without_sudo.sh SOURCE_DIR
set -u
src=$1
stub=$(mktemp -d)
trap 'rm -rf "$stub"' EXIT
# A PATH with only what ./dev needs: no sudo, an id that says "not root", a dpkg-query that finds nothing.
for tool in bash dirname grep env; do ln -s "$(command -v "$tool")" "$stub/$tool"; done
printf '#!/bin/sh\necho 1000\n' > "$stub/id"
printf '#!/bin/sh\nexit 1\n' > "$stub/dpkg-query"
chmod +x "$stub/id" "$stub/dpkg-query"

err=$(PATH=$stub "$stub/bash" "$src/dev" setup 2>&1 >/dev/null)
status=$?
fail() { echo "FAIL: $*"; echo "--- what ./dev said:"; echo "$err"; exit 1; }
[ "$status" -eq 1 ] || fail "exit status $status, want 1"
case "$err" in *"command not found"*) fail "a command was missing" ;; esac
want="apt-get install g++ cmake make pkg-config libncurses-dev libtelnet-dev nlohmann-json3-dev libsqlite3-dev libsystemd-dev libmodbus-dev libmosquitto-dev libgtest-dev"
case "$err" in *"$want"*) ;; *) fail "the packages to install are not named: want \"$want\"" ;; esac
# The demo asks only for what builds the two programs: nothing the service or the tests alone need.
err=$(PATH=$stub "$stub/bash" "$src/dev" demo 2>&1 >/dev/null)
case "$err" in *"libncurses-dev libtelnet-dev nlohmann-json3-dev"*) ;; *) fail "./dev demo does not name the packages the programs need" ;; esac
case "$err" in *libgtest-dev*|*chromium*|*libsystemd-dev*|*libsqlite3-dev*|*libmosquitto-dev*|*mosquitto-clients*) fail "./dev demo asks for the service's or the tests' packages" ;; esac
err=$(PATH=$stub "$stub/bash" "$src/dev" package 2>&1 >/dev/null)
case "$err" in *"dpkg-dev lintian"*) ;; *) fail "./dev package does not name its own packages" ;; esac
echo "ok"
