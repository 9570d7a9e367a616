#!/bin/bash
# The shipped programs as built: position-independent, fully read-only relocations (RELRO with
# BIND_NOW), the stack protector and the checked libc functions of _FORTIFY_SOURCE linked in.
# Usage: hardening.sh PROGRAM...
set -u
status=0
for program in "$@"; do
  fail() { echo "FAIL: $program: $*"; status=1; }
  header=$(readelf -hW "$program") || { fail "not an ELF file"; continue; }
  dynamic=$(readelf -dW "$program")
  segments=$(readelf -lW "$program")
  imports=$(nm -D --undefined-only "$program")
  grep -q 'Type: *DYN' <<<"$header" || fail "not position-independent (PIE)"
  grep -Eq '\(FLAGS_1\).*PIE' <<<"$dynamic" || fail "no PIE flag"
  grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || fail "not linked with -z now"
  grep -q 'GNU_RELRO' <<<"$segments" || fail "no RELRO segment"
  grep -q '__stack_chk_fail' <<<"$imports" || fail "no stack protector"
  grep -Eq '__[a-z_]+_chk(@|$)' <<<"$(grep -v __stack_chk_fail <<<"$imports")" ||
    fail "no checked libc function: _FORTIFY_SOURCE is not in effect"
done
[ $status -eq 0 ] && echo ok
exit $status
