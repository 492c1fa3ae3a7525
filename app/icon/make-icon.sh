#!/usr/bin/env bash
# Builds sorvane.ico from the vector drawings next to this script.
#
#   usage: make-icon.sh [OUTPUT.ico]      (default: sorvane.ico beside this script)
#
# Sources:
#   sorvane.svg        the full drawing; gives the 128, 64, 48, 32 and 24 px images
#   sorvane-small.svg  a pixel-aligned redraw that gives the 16 px images; scaled
#                      down, the full drawing's outline and check mark go soft.
#                      At 24 px the full drawing still holds up better than a
#                      1.5x blow-up of the pixel grid, so only 16 px uses it.
#
# The icon holds twelve images. Windows takes the 32-bit ones on any modern
# display, but the 256- and 16-colour ones are what it falls back to over
# low-colour remote sessions and in some old dialogs, so they are made from the
# same renders rather than left out:
#   32 bpp with alpha: 128 (stored as PNG), 64, 48, 32, 24, 16
#   8 bpp palette:     48, 32, 16
#   4 bpp palette:     48, 32, 16
# Entries go largest and deepest first, which is the order Windows and most
# icon tools expect to see.
#
# The output is byte-for-byte reproducible: every intermediate PNG is written
# without timestamps or text chunks, and nothing random goes into quantising.

set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out=${1:-$here/sorvane.ico}

missing=0
need() {
    if ! command -v "$1" >/dev/null 2>&1; then
        echo "make-icon.sh: '$1' not found; install the Debian package '$2'" >&2
        missing=1
    fi
}
need rsvg-convert librsvg2-bin
need convert imagemagick
need icotool icoutils
if [ "$missing" -ne 0 ]; then
    exit 1
fi

big_svg=$here/sorvane.svg
small_svg=$here/sorvane-small.svg
for f in "$big_svg" "$small_svg"; do
    if [ ! -f "$f" ]; then
        echo "make-icon.sh: source drawing $f is missing" >&2
        exit 1
    fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Keeps PNGs free of anything that changes from run to run.
clean=(-strip -define 'png:exclude-chunks=date,time,tEXt,zTXt,iTXt'
       +set date:create +set date:modify)

source_for() {
    if [ "$1" -le 16 ]; then echo "$small_svg"; else echo "$big_svg"; fi
}

# Full-colour renders, one per size.
for size in 128 64 48 32 24 16; do
    rsvg-convert -w "$size" -h "$size" -f png -o "$work/raw-$size.png" "$(source_for "$size")"
    convert "$work/raw-$size.png" "${clean[@]}" "png32:$work/rgba-$size.png"
done

# Palette images: icon palettes have no partial transparency, only the AND
# mask, so alpha is cut at half. Under the mask the colour has to be black for
# the screen to show through, and icotool writes it so and counts that black as
# a palette colour; so black is put behind transparent pixels before
# quantising, where it takes the one slot icotool will use for it anyway. The
# 256-colour images ask for 255 because the palette PNG in between needs one
# more entry for its transparent pixels.
#
# The 16-colour images use a fixed palette taken from the drawings instead of
# an adaptive one: left to itself the quantiser spends slots on gradient steps
# and, at 32 px, tinted the lower half of the drive green. A fixed set also
# keeps the three sizes alike. Besides that black it has the outline colour
# (pure black would lose it: the dark badge green is nearer), the metal greys,
# three blues, the badge greens plus a pale green for the check's soft edges,
# and the LED's amber.
palette16=(000000 262c33 6c757f 9aa2ab c3c9d0 e4e8ec ffffff
           0d3f96 1a5fd0 5aa2ff
           0b5a1b 1b8f32 36b94c 7be37b b4ebb4
           ffa000)
swatches=()
for c in "${palette16[@]}"; do swatches+=("xc:#$c"); done
convert -size 1x1 "${swatches[@]}" +append "${clean[@]}" "png24:$work/palette16.png"

make_palette() { # size colours
    local size=$1 colours=$2
    local base=$work/pal-$size-$colours reduce
    if [ "$colours" -eq 16 ]; then
        reduce=(-remap "$work/palette16.png")
    else
        reduce=(-colors "$colours")
    fi
    convert "$work/rgba-$size.png" -channel A -threshold 50% +channel \
        -background black -alpha background "${clean[@]}" "png32:$base-cut.png"
    convert "$base-cut.png" -alpha extract "${clean[@]}" "$base-mask.png"
    convert "$base-cut.png" -alpha off +dither "${reduce[@]}" "${clean[@]}" "png24:$base-rgb.png"
    convert "$base-rgb.png" "$base-mask.png" -alpha off -compose CopyOpacity -composite \
        "${clean[@]}" "png8:$base.png"
}
for size in 48 32 16; do
    make_palette "$size" 255
    make_palette "$size" 16
done

# The 32-bit images from 24 pixels up are stored as PNG, which every Windows
# from Vista on reads, at a fraction of the size of a bitmap; the small and
# the palette images stay bitmaps for the widest reach.
tmp_out=$work/sorvane.ico
icotool --create --icon --output="$tmp_out" \
    --raw="$work/rgba-128.png" \
    --raw="$work/rgba-64.png" \
    --raw="$work/rgba-48.png" \
    --raw="$work/rgba-32.png" \
    --raw="$work/rgba-24.png" \
    -b 32 "$work/rgba-16.png" \
    -b 8 "$work/pal-48-255.png" \
    -b 8 "$work/pal-32-255.png" \
    -b 8 "$work/pal-16-255.png" \
    -b 4 "$work/pal-48-16.png" \
    -b 4 "$work/pal-32-16.png" \
    -b 4 "$work/pal-16-16.png"

# icotool quietly picks a deeper format when an image has too many colours,
# so the result is checked before it replaces the old icon.
"$here/check-icon.sh" "$tmp_out"
cp "$tmp_out" "$out"
echo "make-icon.sh: wrote $out ($(wc -c <"$out") bytes)"
