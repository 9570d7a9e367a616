#!/bin/bash
# The user's documentation, in the source tree and as cmake --install (and so the package) puts it in
# place: the manual pages format without a single groff warning, every link in the README leads
# somewhere, and the doc directory holds the README with the pictures it shows and a copyright file
# that carries the licence of LICENSE word for word; the alert rules and the dashboard go in
# share/okavin.
# Usage: docs.sh SOURCE_DIR BUILD_DIR
set -u
src=$1
build=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Manual pages: every warning groff knows (-ww), at the line length man gives an 80-column terminal.
command -v groff >/dev/null || { echo "FAIL: groff is missing (./dev installs groff-base)"; exit 1; }
for page in "$src"/docs/*.1; do
  warnings=$(groff -ww -z -man -Tutf8 -rLL=78n "$page" 2>&1)
  [ -z "$warnings" ] || fail "$(basename "$page") formats with warnings: $warnings"
done

# README links: #anchors name a heading (made into an anchor as GitHub does: lower case, punctuation
# dropped, spaces as hyphens); other relative links name a file of the source tree.
readme=$src/README.md
anchors=$(grep -E '^#+ ' "$readme" | sed -E 's/^#+ //' | tr 'A-Z' 'a-z' | sed -E 's/[^a-z0-9 _-]//g; s/ /-/g')
for anchor in $(grep -oE '\]\(#[^)]+\)' "$readme" | sed -E 's/^\]\(#//; s/\)$//' | sort -u); do
  grep -qxF -- "$anchor" <<<"$anchors" || fail "README.md links to #$anchor, which is no heading"
done
for target in $(grep -oE '\]\([^)#:]+\)' "$readme" | sed -E 's/^\]\(//; s/\)$//' | sort -u); do
  [ -e "$src/$target" ] || fail "README.md links to $target, which is not in the source tree"
done

# The installed doc directory.
cmake --install "$build" --prefix "$stage" >/dev/null || { echo "FAIL: cmake --install failed"; exit 1; }
doc=$stage/share/doc/okavin
zcat "$doc/README.md.gz" 2>/dev/null | cmp -s - "$readme" ||
  fail "share/doc/okavin/README.md.gz is missing or is not the README"
for picture in $(grep -oE '!\[[^]]*\]\([^)]+\)' "$readme" | sed -E 's/.*\(([^)]+)\)$/\1/'); do
  [ -f "$doc/$picture" ] || fail "the README shows $picture, which is not installed beside it"
done
for page in "$src"/docs/*.1; do
  zcat "$stage/share/man/man1/$(basename "$page").gz" 2>/dev/null | cmp -s - "$page" ||
    fail "share/man/man1/$(basename "$page").gz is missing or is not docs/$(basename "$page")"
done
for file in prometheus/okavin.rules.yml grafana/okavin.json; do
  cmp -s "$stage/share/okavin/$file" "$src/packaging/$file" ||
    fail "share/okavin/$file is missing or is not packaging/$file"
done
# The licence text of the copyright file's last "License:" paragraph, un-indented (" ." is a blank line).
licence=$(awk '/^License: / { text = ""; next }
               /^ / { sub(/^ /, ""); if ($0 == ".") $0 = ""; text = text $0 "\n" }
               END { printf "%s", text }' "$doc/copyright" 2>/dev/null)
[ -n "$licence" ] && [ "$licence" = "$(sed -n '/^Permission is hereby granted/,$p' "$src/LICENSE")" ] ||
  fail "share/doc/okavin/copyright does not carry the licence text of LICENSE"

[ "$failures" -eq 0 ] || exit 1
echo ok
