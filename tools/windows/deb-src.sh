#!/usr/bin/env bash
# Fetches and unpacks the newest Debian source of PACKAGE (or the given
# VERSION) that the machine's apt sources offer, across every suite (security
# updates included), into DEST/PACKAGE_VERSION/: the .dsc, the .orig and
# .debian tarballs as fetched, and the unpacked tree, whose path is printed on
# standard output. A folder that already holds that exact version is reused;
# other versions of PACKAGE in DEST are removed, so a build keyed on the
# version rebuilds when a newer source appears.
#
#   tools/windows/deb-src.sh PACKAGE DEST [VERSION]
#   tools/windows/deb-src.sh --setup          (only the apt sources; as root)
#
# The deb-src entries are derived from the machine's own `deb` entries of the
# Debian archive (the Release file says Origin: Debian) for its release
# (e.g. bookworm, bookworm-updates, bookworm-security): same addresses,
# suites, components and options. No archive address is written here.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
apt_quiet=(-qq -o DPkg::Lock::Timeout=600 -o APT::Get::List-Cleanup=0)

# Where apt reads its sources (normally /etc/apt/sources.list and
# /etc/apt/sources.list.d/).
eval "$(apt-config shell SOURCE_LIST Dir::Etc::sourcelist/f SOURCE_PARTS Dir::Etc::sourceparts/d)"
our_sources="${SOURCE_PARTS%/}/velorift-deb-src.sources"
our_list="${SOURCE_PARTS%/}/velorift-deb-src.list"
codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
[ -n "$codename" ] || { echo "deb-src: no VERSION_CODENAME in /etc/os-release" >&2; exit 1; }

# Every index target apt knows: "KIND FILE ADDRESS SUITE ORIGIN" (the origin
# from the Release file; empty before the first update). One call: each
# costs seconds.
index_targets() {
  apt-get indextargets --format '$(CREATED_BY) $(FILENAME) $(SITE) $(RELEASE) $(ORIGIN)' 2>/dev/null | sort -u
}

# (address, suite) of every binary index whose Release file names Debian, in
# the machine's own release: its suite, -updates and -security (not
# backports, nor another release a mixed machine may list).
debian_pairs() {
  awk -v c="$codename" '$1 == "Packages" && $5 == "Debian" &&
    ($4 == c || $4 == c "-updates" || $4 == c "-security") { print $3, $4 }' | sort -u
}

setup_sources() {
  local targets pairs
  targets="$(index_targets)"
  pairs="$(debian_pairs <<<"$targets")"
  if [ -z "$pairs" ]; then
    # No index yet (a fresh machine): the Release files say what is Debian's.
    $SUDO apt-get update "${apt_quiet[@]}"
    targets="$(index_targets)"
    pairs="$(debian_pairs <<<"$targets")"
  fi
  [ -n "$pairs" ] || { echo "deb-src: apt lists no Debian archive in its sources" >&2; exit 1; }
  local args=() uri suite
  while read -r uri suite; do args+=(--archive "$uri" "$suite"); done <<<"$pairs"
  local tmp
  tmp="$(mktemp -d)"
  shopt -s nullglob
  python3 "$here/deb_src_entries.py" "${args[@]}" --skip "$our_sources" --skip "$our_list" \
    "$tmp/sources" "$tmp/list" "$SOURCE_LIST" "${SOURCE_PARTS%/}"/*.list "${SOURCE_PARTS%/}"/*.sources
  shopt -u nullglob
  local changed=0 f out
  for f in sources list; do
    [ "$f" = sources ] && out="$our_sources" || out="$our_list"
    if [ -s "$tmp/$f" ]; then
      { echo "# Written by Velorift's tools/windows/deb-src.sh: the source entries of the"
        echo "# Debian archive's binary entries in this machine's apt sources."
        cat "$tmp/$f"; } >"$tmp/$f.new"
      if ! cmp -s "$tmp/$f.new" "$out"; then
        echo "deb-src: writing $out" >&2
        $SUDO install -m 0644 "$tmp/$f.new" "$out"
        changed=1
      fi
    elif [ -e "$out" ]; then
      $SUDO rm -f "$out"
      changed=1
    fi
  done
  rm -rf "$tmp"
  # A source entry without its index (never updated, or a failed update)
  # would hide that suite's versions: update then too.
  local indexes missing=0 idx
  indexes="$(awk '$1 == "Sources" { print $2 }' <<<"$targets")"
  for idx in $indexes; do [ -e "$idx" ] || missing=1; done
  if [ $changed -eq 1 ] || [ $missing -eq 1 ] || [ -z "$indexes" ]; then
    $SUDO apt-get update "${apt_quiet[@]}"
  fi
}

if [ "${1:-}" = "--setup" ]; then
  setup_sources
  exit 0
fi
[ $# -ge 2 ] || { echo "usage: $0 PACKAGE DEST [VERSION] | $0 --setup" >&2; exit 2; }
pkg="$1"
dest="$2"
version="${3:-}"

setup_sources

# The newest version across every suite, compared as dpkg does.
if [ -z "$version" ]; then
  for v in $(apt-cache showsrc --only-source "$pkg" 2>/dev/null | sed -n 's/^Version: //p'); do
    if [ -z "$version" ] || dpkg --compare-versions "$v" gt "$version"; then version="$v"; fi
  done
  [ -n "$version" ] || { echo "deb-src: apt knows no source package $pkg" >&2; exit 1; }
fi
plain="${version#*:}"  # Debian's file names carry no epoch
mkdir -p "$dest"
dest="$(cd "$dest" && pwd)"
dir="$dest/${pkg}_$plain"

tree() { compgen -G "$dir/$pkg-*/" | head -n1 | sed 's:/$::'; }
if [ ! -f "$dir/.complete" ] || [ -z "$(tree)" ]; then
  rm -rf "$dir"
  mkdir -p "$dir"
  echo "deb-src: fetching $pkg $version" >&2
  # As root, apt fetches without its sandbox user (who may not write here).
  sandbox=()
  [ "$(id -u)" -eq 0 ] && sandbox=(-o APT::Sandbox::User=root)
  (cd "$dir" && apt-get source -qq "${sandbox[@]}" "$pkg=$version" >/dev/null)
  [ -n "$(tree)" ] && [ -f "$dir/${pkg}_$plain.dsc" ] ||
    { echo "deb-src: apt-get source $pkg=$version left no source tree in $dir" >&2; exit 1; }
  echo "$version" >"$dir/.complete"
fi
# Other versions (and the unversioned layout of older scripts) go.
for old in "$dest/${pkg}_"* "$dest/$pkg-"[0-9]*; do
  if [ -e "$old" ] && [ "$old" != "$dir" ]; then rm -rf "$old"; fi
done
tree
