#!/usr/bin/env bash
# Builds the .deb from a build tree, checks what a distribution asks of it,
# unpacks it into a temporary root and runs the unpacked binary once: a file
# is encrypted and restored.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$build" && cpack -G DEB -B "$work/pkg" >/dev/null)
deb=$(ls "$work"/pkg/*.deb)
dpkg-deb -x "$deb" "$work/root"
test -x "$work/root/usr/bin/kavex"
gzip -t "$work/root/usr/share/man/man1/kavex.1.gz"
test -f "$work/root/usr/share/bash-completion/completions/kavex"
grep -q '^License: Expat' "$work/root/usr/share/doc/kavex/copyright"
if readelf -S "$work/root/usr/bin/kavex" | grep -q '\.symtab'; then echo "binary not stripped"; exit 1; fi
if readelf -S "$work/root/usr/bin/kavex" | grep -q '\.comment'; then echo "binary keeps .comment"; exit 1; fi
# Hardened: position-independent, relocations read-only and bound at start.
readelf -h "$work/root/usr/bin/kavex" | grep -q 'DYN (Position-Independent Executable'
readelf -d "$work/root/usr/bin/kavex" | grep -q 'BIND_NOW'
readelf -lW "$work/root/usr/bin/kavex" | grep -q 'GNU_RELRO'
gzip -t "$work/root/usr/share/doc/kavex/changelog.gz"
if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$deb" 2>&1 | grep -v 'running with root privileges' || true
  lintian --fail-on error,warning "$deb" >/dev/null 2>&1
fi
# A description paragraph below the summary line.
dpkg-deb -f "$deb" Description | sed -n '2p' | grep -q '^ KAVEX encrypts'
[ "$(dpkg-deb -f "$deb" Version)" = "$(sed -n 's/^project(kavex VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../CMakeLists.txt")" ]
printf 'packaged and unpacked\n' > "$work/plain.txt"
"$work/root/usr/bin/kavex" e -k:Paket -cbc "$work/plain.txt" "$work/box.kvx" </dev/null >/dev/null 2>&1
"$work/root/usr/bin/kavex" d -k:Paket -cbc "$work/box.kvx" "$work/back.txt" </dev/null >/dev/null 2>&1
cmp "$work/plain.txt" "$work/back.txt"
echo "package $(basename "$deb") installs and runs"
