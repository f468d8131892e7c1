#!/usr/bin/env bash
# cpack -G DEB makes a Debian package that lintian accepts, holding what the install lays out
# with a hardened, stripped program; unpacked anywhere, the program finds its files.
# usage: package.sh BUILD_DIR
set -uo pipefail
build=$(cd "$1" && pwd)
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/tools/common.sh"
. "$top/tests/harness.sh"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb="$work/out/pogoda_${version}_$(dpkg --print-architecture).deb"
# run where a user runs it; the package and cpack's staging go to the scratch folder
(cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1
check "cpack -G DEB makes $(basename "$deb")" [ -f "$deb" ]
[ -f "$deb" ] || { cat "$work/cpack.log"; finish package; }

# Every file, and nothing else, with Debian's owners and modes.
{
  echo ./usr/bin/pogoda
  for f in icon.ico LICENSE-pictures.txt fonts/Poppins-Regular.ttf fonts/OFL.txt; do
    echo "./usr/share/pogoda/$f"
  done
  for p in nointernet search sunny1 cloudy1 cloudcold rain1 cold; do
    echo "./usr/share/pogoda/$p.png"
    echo "./usr/share/pogoda/$p@2x.png"
  done
  for s in 16 24 32 48 64 128 256; do echo "./usr/share/icons/hicolor/${s}x${s}/apps/pogoda.png"; done
  echo ./usr/share/icons/hicolor/scalable/apps/pogoda.svg
  echo ./usr/share/applications/invalid.pogoda.Pogoda.desktop
  echo ./usr/share/metainfo/invalid.pogoda.Pogoda.metainfo.xml
  echo ./usr/share/doc/pogoda/copyright
  echo ./usr/share/doc/pogoda/changelog.gz
  echo ./usr/share/man/man1/pogoda.1.gz
} | sort >"$work/expected"
dpkg-deb -c "$deb" >"$work/listing"
awk '$1 ~ /^-/ { print $6 }' "$work/listing" | sort >"$work/files"
check "dpkg-deb -c lists the expected files and no others" diff -u "$work/expected" "$work/files"
modes() {
  awk '$2 != "root/root" ||
       ($1 ~ /^d/ && $1 != "drwxr-xr-x") ||
       ($6 == "./usr/bin/pogoda" && $1 != "-rwxr-xr-x") ||
       ($1 ~ /^-/ && $6 != "./usr/bin/pogoda" && $1 != "-rw-r--r--") { print "  " $0; bad = 1 }
       END { exit bad }' "$work/listing"
}
check "everything belongs to root, folders 755, the program 755, the rest 644" modes

field() { dpkg-deb -f "$deb" "$1"; }
check "section utils" [ "$(field Section)" = utils ]
has() { [[ $1 == *"$2"* ]] || { echo "  no $2 in: $1"; return 1; }; }
check "depends on ca-certificates" has "$(field Depends)" ca-certificates
# The packages of this release that hold the libraries the program is linked with (Debian 13's
# names carry t64: libcurl4t64, libqt6core6t64), each with the least version shlibdeps found.
holder() { # soname: the package holding the library of that name that the program loads
  local path
  path=$(ldd "$build/pogoda" | awk -v so="$1" '$1 == so { print $3 }')
  [ -n "$path" ] && dpkg-query -S "$(readlink -f "$path")" 2>/dev/null | sed -n '1s/:.*//p'
}
depends_on() { # sonames...
  local so p ok=0
  for so in "$@"; do
    p=$(holder "$so") || p=
    [ -n "$p" ] || { echo "  no package holds $so"; ok=1; continue; }
    has "$(field Depends)" "$p (>=" || ok=1
  done
  return $ok
}
check "depends on the packages of the Qt libraries, as shlibdeps found them" \
  depends_on libQt6Widgets.so.6 libQt6Gui.so.6 libQt6Core.so.6
check "depends on the package of libcurl, as shlibdeps found it" depends_on libcurl.so.4
check "recommends Carlito" [ "$(field Recommends)" = fonts-crosextra-carlito ]
described() { # a summary line, then a description of several lines
  local d
  d=$(field Description)
  [ -n "$(head -n1 <<<"$d")" ] && [ "$(wc -l <<<"$d")" -ge 4 ] || { echo "  Description: $d"; return 1; }
}
check "a summary and a description" described
# Two texts of the window are English; the description says which, not that all are Polish.
english_named() {
  local d
  d=$(field Description | tr -s ' \n' ' ')
  [[ $d != *"All its texts"* && $d == *month* && $d == *"service's word"* ]] || { echo "  Description: $d"; return 1; }
}
check "the description names the two English texts: the month and the service's word" english_named
no_home() { [ -z "$(field Homepage)" ] && ! dpkg-deb -I "$deb" | grep -Ei 'https?://|github'; }
check "the package names no home page or web address" no_home

# One lintian run, slow as it is: no error, no warning. Info and pedantic tags are shown.
# Debian 13's lintian runs appstreamcli validate-tree, which asks for a home page the project
# does not have yet; the unpacked tree is validated below with that one field let through.
# (Debian 12's knows no such tag.)
suppress=()
lintian-explain-tags appstream-metadata-validation-failed >/dev/null 2>&1 &&
  suppress=(--suppress-tags appstream-metadata-validation-failed)
lintian_out=$(lintian --fail-on error,warning --display-info --pedantic "${suppress[@]}" "$deb" 2>&1)
lintian_rc=$?
grep -E '^[EWIPX]:' <<<"$lintian_out" | sed 's/^/  lintian: /'
clean() { [ $lintian_rc -eq 0 ] && ! grep -Eq '^[EW]:' <<<"$lintian_out" || { echo "$lintian_out"; return 1; }; }
check "lintian reports no error and no warning" clean

root="$work/root"
dpkg-deb -x "$deb" "$root"
bin="$root/usr/bin/pogoda"
stripped() { ! readelf -SW "$bin" | grep -Eq ' \.(symtab|debug_[a-z]+|comment) '; }
check "the program is stripped" stripped
check "the program is position-independent" grep -q 'DYN (Position-Independent' <(readelf -h "$bin")
check "the program binds all symbols at start" grep -q 'FLAGS_1.*NOW' <(readelf -d "$bin")
check "the program's relocations go read-only" grep -q GNU_RELRO <(readelf -lW "$bin")
check "the program is built with the stack protector" grep -q __stack_chk_fail <(readelf --dyn-syms -W "$bin")
check "the program is built with fortified libc calls" grep -Eq '__[a-z_]+_chk@' <(readelf --dyn-syms -W "$bin")

doc="$root/usr/share/doc/pogoda"
zcat "$doc/changelog.gz" >"$work/changelog"
check "the changelog is a Debian changelog of this version" \
  [ "$(dpkg-parsechangelog -l "$work/changelog" -S Version 2>&1)" = "$version" ]
# Machine-readable (DEP-5); each pattern matches source files, each licence has its text, and
# the pictures and the font carry their authors' licences.
dep5() {
  /usr/bin/python3 - "$doc/copyright" "$top" <<'PY'
import glob, os, sys
from debian.copyright import Copyright
c = Copyright(open(sys.argv[1]), strict=True)
os.chdir(sys.argv[2])
texts = {p.license.synopsis for p in c.all_license_paragraphs() if p.license.text.strip()}
bad = []
for p in c.all_files_paragraphs():
    if p.license.synopsis not in texts and not p.license.text.strip():
        bad.append(f"{p.license.synopsis} has no text")
    bad += [f"{f} matches nothing" for f in p.files if f != "*" and not glob.glob(f, recursive=True)]
def holder(path):
    p = c.find_files_paragraph(path)
    return (p.license.synopsis, p.copyright) if p else (None, "")
want = {"src/app/weather.cpp": ("MIT", "Pogoda"), "assets/cloudy1@2x.png": ("MIT", "Bas Milius"),
        "tools/desktop/icons/scalable/apps/pogoda.svg": ("MIT", "Bas Milius"),
        "assets/fonts/Poppins-Regular.ttf": ("OFL-1.1", "Poppins")}
for path, (lic, who) in want.items():
    got = holder(path)
    if got[0] != lic or who not in got[1]: bad.append(f"{path}: {got}")
for b in bad: print("  " + b)
sys.exit(1 if bad else 0)
PY
}
check "the copyright file is DEP-5 and covers the code, the pictures and the font" dep5
check "appstreamcli validates the unpacked tree" appstream_valid validate-tree "$root"

# Unpacked in a scratch folder and started from another, with settings for the stand-in: it
# finds its files beside its bin/ and shows the weather until it is stopped.
check_runs_elsewhere "unpacked and started from another folder" "$bin"

finish package
