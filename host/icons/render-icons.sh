#!/bin/sh
# Regenerates every raster icon from icon.svg. A developer tool, not part of the build:
# the PNGs are committed. Needs rsvg-convert (Debian package librsvg2-bin).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
public="$here/../../public/icons"
src="$here/icon.svg"

render() { # size output
    rsvg-convert --format=png --width="$1" --height="$1" --keep-aspect-ratio "$src" --output="$2"
}

cp "$src" "$public/icon-48.svg"
render 48 "$public/icon-48.png"
render 256 "$public/app-icon.png"

render 32 "$here/32x32.png"
render 128 "$here/128x128.png"
render 256 "$here/128x128@2x.png"

mkdir -p "$here/hicolor"
for size in 16 24 32 48 64 256; do
    render "$size" "$here/hicolor/${size}x${size}.png"
done
