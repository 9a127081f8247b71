#!/bin/sh
# Renders the committed PNG icons from the SVG; run it after changing the SVG, then commit both.
# The build installs these PNGs as they are, so that building needs no SVG renderer.
set -eu
cd "$(dirname "$0")"
for size in 16 24 32 48 64 128 256; do
    rsvg-convert --width "$size" --height "$size" rp-nowplaying.svg --output "rp-nowplaying-$size.png"
done
