#!/usr/bin/env bash
# Replaces third_party/uplot with another version of uPlot from npm; npm pack
# checks the tarball against the registry's integrity record.
set -euo pipefail
version=${1:?usage: tools/update-uplot.sh VERSION}
root=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$tmp" && npm pack --silent "uplot@$version" >/dev/null && tar xzf "uplot-$version.tgz")
integrity=$(cd "$tmp" && npm view "uplot@$version" dist.integrity)
expected=$(openssl dgst -sha512 -binary "$tmp/uplot-$version.tgz" | base64 -w0)
[ "$integrity" = "sha512-$expected" ] || { echo "uplot-$version.tgz does not match npm's integrity record" >&2; exit 1; }
cp "$tmp/package/dist/uPlot.iife.min.js" "$tmp/package/dist/uPlot.min.css" "$tmp/package/LICENSE" "$root/third_party/uplot/"
sed -i "1s/.*/# uPlot $version/; s/uplot@[0-9.]*/uplot@$version/; s|^\`sha512-.*\`\.|\`$integrity\`.|" "$root/third_party/uplot/README.md"
echo "third_party/uplot is now uPlot $version ($integrity)"
