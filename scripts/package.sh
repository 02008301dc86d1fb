#!/usr/bin/env bash
# Checks the desktop entry and the AppStream metadata, builds the Debian package from the
# build folder, checks its copyright file and lists what it depends on. Run after
# scripts/build.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
desktop-file-validate dist/vimorella.desktop
appstreamcli validate --no-net dist/com.example.Vimorella.metainfo.xml
cd build
rm -f vimorella_*.deb
cpack -G DEB > cpack.log || { cat cpack.log; exit 1; }
deb=$(ls vimorella_*.deb)
copyright=$(mktemp)
trap 'rm -f "$copyright"' EXIT
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/vimorella/copyright > "$copyright"
bash ../scripts/check-copyright.sh "$copyright"
echo "$deb:"
dpkg-deb --field "$deb" Depends | tr ',' '\n' | sed 's/^ */  /'
