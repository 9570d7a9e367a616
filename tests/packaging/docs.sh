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

# The examples paste into a shell as they are: formatted for an 80-column terminal, no line is wider
# than it (a wrapped command pastes as two), each example is plain ASCII (no typographic quote,
# hyphen or tilde) that bash parses, and the relay through the service gives curl the very words it
# needs, the quoted header and body included.
render() { groff -man -Tutf8 -rLL=78n -P-cbou "$1" 2>/dev/null; }
# The indented blocks of the EXAMPLES section, their indentation taken off, one NUL after each.
example_blocks() {
  awk '/^EXAMPLES$/ { on = 1; next }
       /^[A-Z]/ { on = 0 }
       on && /^          / { sub(/^ +/, ""); block = block $0 "\n"; next }
       block != "" { printf "%s%c", block, 0; block = "" }
       END { if (block != "") printf "%s%c", block, 0 }' <<<"$(render "$1")"
}
for page in "$src"/docs/*.1; do
  name=$(basename "$page")
  while IFS= read -r line; do
    [ "${#line}" -le 78 ] || fail "$name: a line is ${#line} characters wide at 78: $line"
  done < <(LC_ALL=C.UTF-8 render "$page")
  examples=0
  while IFS= read -r -d '' block; do
    examples=$((examples + 1))
    LC_ALL=C grep -q '[^ -~]' <<<"$block" && fail "$name: an example is not plain ASCII: $block"
    bash -n <<<"$block" 2>/dev/null || fail "$name: an example does not parse in bash: $block"
  done < <(example_blocks "$page")
  [ "$examples" -gt 0 ] || fail "$name: no example found under EXAMPLES"
done
relay=$(example_blocks "$src/docs/okavin.1" | tr '\0' '\n' | sed -n '/^TOKEN=/,/relay$/p')
mkdir -p "$stage/home/.local/state/okavin"
echo 0123456789abcdef0123456789abcdef >"$stage/home/.local/state/okavin/token"
said=$(HOME=$stage/home bash -c 'curl() { printf "[%s]\n" "$@"; }'$'\n'"$relay" 2>&1)
wanted='[-H]
[Authorization: Bearer 0123456789abcdef0123456789abcdef]
[-d]
[{"state":"on"}]
[localhost:8470/api/v1/nodes/1b/relay]'
[ "$said" = "$wanted" ] || fail "okavin.1's relay through the service, pasted, gives curl: $said"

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
