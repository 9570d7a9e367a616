#!/bin/bash
# okavin leaves the service to okavin-serve: the console and the commands load none of the service's
# libraries, `okavin serve` becomes the service's program as built and as installed, and tells what is
# missing when that program is not there.
# Usage: console_without_service.sh BUILD_DIR
set -u
build=$(cd "$1" && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; status=1; }
status=0

# The libraries that only the service needs (HTTP, TLS, database, journal, and the bus gateways').
service_libraries='lib(sqlite3|systemd|ssl|crypto|gnutls|cpp-httplib|microhttpd|mosquitto|modbus)\.so'
grep -Eq "$service_libraries" <<<"$(ldd "$build/okavin-serve")" ||
  fail "okavin-serve loads none of the libraries looked for: the check below would see nothing"
loaded=$(ldd "$build/okavin" | grep -Eo "$service_libraries[.0-9]*" | sort -u)
[ -z "$loaded" ] || fail "okavin loads the service's libraries: $(echo $loaded)"

# Installed: okavin in bin finds the service's program under libexec. The database refused is the
# service's own message (and status), so the service started.
cmake --install "$build" --prefix "$dir/stage" >/dev/null || fail "cmake --install failed"
serve=(serve --demo --http 127.0.0.1:0 --token-file "$dir/token" --db /proc/none/r.db)
want=$("$build/okavin-serve" "${serve[@]}" 2>&1)
want_code=$?
out=$("$dir/stage/bin/okavin" "${serve[@]}" 2>&1)
code=$?
grep -q 'cannot use the database /proc/none/r.db' <<<"$out" || fail "installed okavin serve did not run the service: $out"
[ "$out" = "$want" ] && [ $code -eq $want_code ] ||
  fail "installed okavin serve: status $code and '$out', okavin-serve itself: $want_code and '$want'"

# Alone, without the service's program: told which program is missing, status 1.
mkdir "$dir/alone" && cp "$build/okavin" "$dir/alone/"
out=$("$dir/alone/okavin" serve --demo 2>&1)
code=$?
[ $code -eq 1 ] || fail "okavin serve without okavin-serve: status $code, not 1"
want="okavin serve: cannot start the service's program $dir/alone/../libexec/okavin/okavin-serve: No such file or directory"
[ "$out" = "$want" ] || fail "okavin serve without okavin-serve said: $out"
[ $status -eq 0 ] && echo ok
exit $status
