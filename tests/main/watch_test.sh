#!/bin/bash
# The real-clock watch of the test programs' main: a test whose fixture does not say it is real-time
# fails when it sleeps or starts a process, one that says so passes, one that only computes passes,
# and the program lists exactly its real-time suites.
# Usage: watch_test.sh WATCH_PROBE
set -u
probe=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

"$probe" --okavin-realtime-suites="$dir/list" || fail "the listing failed"
[ "$(cat "$dir/list")" = SaysRealTime ] || fail "listed: $(cat "$dir/list")"
for test in SaysRealTime.Sleeps DoesNotSay.OnlyComputes; do
  "$probe" --gtest_filter="$test" >"$dir/out" 2>&1 || fail "$test failed: $(cat "$dir/out")"
done
for test in DoesNotSay.Sleeps:usleep DoesNotSay.StartsAProcess:system; do
  "$probe" --gtest_filter="${test%%:*}" >"$dir/out" 2>&1 && fail "${test%%:*} passed"
  grep -q "${test##*:}: DoesNotSay waits on the real clock" "$dir/out" || fail "${test%%:*} said: $(cat "$dir/out")"
done
[ $status -eq 0 ] && echo ok
exit $status
