#!/usr/bin/env bash
# cmake --install puts the program, its files and a desktop entry that finds them.
# usage: install.sh BUILD_DIR
set -euo pipefail
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$1" --prefix "$prefix" >/dev/null
fail=0
for f in bin/pogoda share/pogoda/icon.ico share/pogoda/nointernet.png share/pogoda/search.png \
         share/pogoda/sunny1.png share/pogoda/cloudy1.png share/pogoda/cloudcold.png \
         share/pogoda/rain1.png share/pogoda/cold.png share/pogoda/fonts/Poppins-Regular.ttf \
         share/pogoda/LICENSE-pictures.txt share/pogoda/fonts/OFL.txt \
         share/applications/pogoda.desktop share/icons/hicolor/256x256/apps/pogoda.png; do
  [ -e "$prefix/$f" ] || { echo "missing: $f"; fail=1; }
done
entry="$prefix/share/applications/pogoda.desktop"
grep -qx "Path=$prefix/share/pogoda" "$entry" || { echo "wrong Path= in the desktop entry"; fail=1; }
grep -qx "Exec=$prefix/bin/pogoda" "$entry" || { echo "wrong Exec= in the desktop entry"; fail=1; }
icon=$(sed -n 's/^Icon=//p' "$entry")
[ -e "$icon" ] || { echo "the desktop entry's icon is missing"; fail=1; }
[ $fail -eq 0 ] && echo "install: 1 passed, 0 failed" || echo "install: 0 passed, 1 failed"
exit $fail
