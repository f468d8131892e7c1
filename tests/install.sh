#!/usr/bin/env bash
# cmake --install lays out the program, its files, the desktop entry, the icons and the
# AppStream metadata as freedesktop.org describes them; the installed program starts from any
# folder.
# usage: install.sh BUILD_DIR
set -uo pipefail
build=$(cd "$1" && pwd)
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/tools/common.sh"
. "$top/tests/harness.sh"

prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null || { echo "cmake --install failed"; exit 1; }
id=invalid.pogoda.Pogoda
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
entry="$prefix/share/applications/$id.desktop"
metainfo="$prefix/share/metainfo/$id.metainfo.xml"

present() { # files...: each one is there
  local f ok=0
  for f in "$@"; do [ -e "$prefix/$f" ] || { echo "  missing: $f"; ok=1; }; done
  return $ok
}
pictures=(icon.ico nointernet.png search.png sunny1.png cloudy1.png cloudcold.png rain1.png cold.png)
check "the program and the files it reads" present bin/pogoda "${pictures[@]/#/share/pogoda/}" \
  share/pogoda/fonts/Poppins-Regular.ttf
check "the licences beside the pictures and the font" \
  present share/pogoda/LICENSE-pictures.txt share/pogoda/fonts/OFL.txt
check "the copyright, the changelog and the manual page" \
  present share/doc/pogoda/copyright share/doc/pogoda/changelog.gz share/man/man1/pogoda.1.gz

# The PNG's width and height from its header, as "WxH".
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{ printf "%dx%d", $3 * 256 + $4, $7 * 256 + $8 }'; }
icons_sized() {
  local s f ok=0
  for s in 16 24 32 48 64 128 256; do
    f="$prefix/share/icons/hicolor/${s}x${s}/apps/pogoda.png"
    [ -f "$f" ] || { echo "  missing: ${s}x${s}"; ok=1; continue; }
    [ "$(png_size "$f")" = "${s}x${s}" ] || { echo "  ${s}x${s} is $(png_size "$f")"; ok=1; }
  done
  return $ok
}
check "the icon at every hicolor size, each as big as its folder says" icons_sized
doubled() {
  local p w h ok=0
  for p in "${pictures[@]}"; do
    [ "$p" = icon.ico ] && continue
    p="$prefix/share/pogoda/${p%.png}"
    [ -f "$p@2x.png" ] || { echo "  missing: ${p##*/}@2x.png"; ok=1; continue; }
    IFS=x read -r w h <<<"$(png_size "$p.png")"
    [ "$(png_size "$p@2x.png")" = "$((2 * w))x$((2 * h))" ] ||
      { echo "  ${p##*/}@2x.png is $(png_size "$p@2x.png"), ${p##*/}.png ${w}x$h"; ok=1; }
  done
  return $ok
}
check "every picture also at twice its size" doubled
# The sizes in icon.ico's directory: a width byte per 16-byte entry, 0 for 256.
ico_sizes() {
  local f="$prefix/share/pogoda/icon.ico" n i
  n=$(od -An -tu2 -j4 -N2 "$f" | tr -d ' ')
  for ((i = 0; i < n; i++)); do od -An -tu1 -j$((6 + 16 * i)) -N1 "$f"; done |
    awk '{ size = $1 == 0 ? 256 : $1; sizes = NR > 1 ? sizes " " size : size } END { print sizes }'
}
check "icon.ico holds 16 to 256 px" [ "$(ico_sizes)" = "16 24 32 48 64 128 256" ]
check "the scalable icon is an SVG" grep -q '<svg' "$prefix/share/icons/hicolor/scalable/apps/pogoda.svg"

key() { sed -n "s/^$1=//p" "$entry"; }
check "the desktop entry starts pogoda by name" [ "$(key Exec)" = pogoda ]
check "the desktop entry names its icon by theme name" [ "$(key Icon)" = pogoda ]
check "the desktop entry sets no folder" [ -z "$(grep '^Path=' "$entry")" ]
check "the desktop entry has a category" grep -q '^Categories=.*Utility;' "$entry"
has_words() { # key words...: the entry's key lists every word
  local list w
  list=";$(key "$1")"; shift
  for w in "$@"; do [[ $list == *";$w;"* ]] || { echo "  no $w"; return 1; }; done
}
check "the desktop entry has a comment in English" [ -n "$(key Comment)" ]
check "the desktop entry has a comment in Polish" [ -n "$(key 'Comment\[pl\]')" ]
check "the desktop entry's keywords are Polish and English" has_words Keywords pogoda weather
check "the desktop entry's Polish keywords are Polish and English" \
  has_words 'Keywords\[pl\]' pogoda weather
validated=$(desktop-file-validate "$entry" 2>&1)
check "desktop-file-validate finds nothing" [ -z "$validated" ]
[ -z "$validated" ] || echo "$validated"

check "appstreamcli validates the metainfo" appstream_valid validate "$metainfo"
check "appstreamcli validates the tree: the launchable desktop entry is there" \
  appstream_valid validate-tree "$prefix"
holds() { # file patterns...: each pattern is on a line of the file
  local p ok=0
  for p in "${@:2}"; do grep -q -- "$p" "$1" || { echo "  no $p"; ok=1; }; done
  return $ok
}
check "the metainfo holds the licences, the content rating, names and summaries in two languages" \
  holds "$metainfo" '<metadata_license>CC0-1.0</metadata_license>' '<project_license>MIT</project_license>' \
  '<content_rating type="oars-1.1"' '<name>Pogoda</name>' '<name xml:lang="pl">' '<summary>' \
  '<summary xml:lang="pl">' '<description>'
# The project owns no domain or web site yet: the metadata names none. Its ID, and the
# developer's, are under .invalid, which is reserved never to be anyone's; no address at all.
check "the component ID is under .invalid" grep -q "<id>invalid\.pogoda\.[A-Za-z]*</id>" "$metainfo"
check "the developer's ID is under .invalid" grep -q '<developer id="invalid\.pogoda">' "$metainfo"
check "the installed files are named by the component ID" \
  [ "$(sed -n 's|.*<id>\(.*\)</id>.*|\1|p' "$metainfo")" = "$id" ]
no_address() { ! grep -nE '<url|https?://|www\.|github' "$metainfo" "$entry"; }
check "neither the metainfo nor the desktop entry names a web address" no_address
# Two texts of the window are English, and the English description says which.
english() { # the English description, on one line
  awk '/<description>/ { on = 1 } /<\/description>/ { on = 0 } on' "$metainfo" |
    awk '/<p>/ { en = 1 } /<p xml:lang=/ { en = 0 } en' | tr -s ' \n' ' '
}
check "the metainfo says which two texts are English: the month and the service's word" \
  bash -c '[[ $1 != *"All its texts"* && $1 == *month* && $1 == *"service'"'"'s word"* ]] ||
    { echo "  $1"; exit 1; }' - "$(english)"
check "the metainfo launches the installed desktop entry" grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo"
check "the metainfo provides the installed program" grep -q '<binary>pogoda</binary>' "$metainfo"
check "the metainfo releases the project's version" grep -q "<release version=\"$version\" date=\"[0-9-]*\"" "$metainfo"

# The installed program, started from an empty folder holding only its settings, finds its
# files beside its bin/ and shows the stand-in's weather until it is stopped.
check_runs_elsewhere "started from another folder" "$prefix/bin/pogoda"

# The way back: tools/uninstall removes every file the install made, and nothing else, even
# after another install has written over the build folder's list.
other="$work/other"
cmake --install "$build" --prefix "$other" >/dev/null || { echo "cmake --install failed"; exit 1; }
mkdir -p "$prefix/share/applications/kept" && echo mine >"$prefix/share/applications/kept/mine"
check "tools/uninstall PREFIX succeeds" "$top/tools/uninstall" "$prefix"
left() { find "$prefix" -type f -o -type l; }
check "it leaves only a file that is not Pogoda's" [ "$(left)" = "$prefix/share/applications/kept/mine" ]
check "it removes Pogoda's own folders" bash -c "[ ! -e '$prefix/share/pogoda' ] && [ ! -e '$prefix/share/doc/pogoda' ]"
check "the other install is whole" bash -c "[ -x '$other/bin/pogoda' ] && [ -f '$other/share/pogoda/installed-files' ]"

finish install
