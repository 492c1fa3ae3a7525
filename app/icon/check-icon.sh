#!/usr/bin/env bash
# Checks that an .ico holds exactly the images Sorvane ships with:
#   32 bpp: 128, 64, 48, 32, 24, 16 px
#    8 bpp: 48, 32, 16 px
#    4 bpp: 48, 32, 16 px
# twelve in all, each square, none missing and none extra.
#
#   usage: check-icon.sh FILE.ico
# Exit status 0 when the icon matches, 1 when it does not, 2 on a usage or
# tooling problem.

set -euo pipefail

if [ "$#" -ne 1 ]; then
    echo "usage: check-icon.sh FILE.ico" >&2
    exit 2
fi
ico=$1

if ! command -v icotool >/dev/null 2>&1; then
    echo "check-icon.sh: 'icotool' not found; install the Debian package 'icoutils'" >&2
    exit 2
fi
if [ ! -f "$ico" ]; then
    echo "FAIL: $ico: no such file" >&2
    exit 1
fi

if ! listing=$(icotool -l "$ico" 2>&1); then
    echo "FAIL: $ico: icotool cannot read it:" >&2
    printf '%s\n' "$listing" >&2
    exit 1
fi

# One "SIZExSIZE@BPP" line per image, in a fixed order so the two lists compare.
expected=$(printf '%s\n' \
    128x128@32 64x64@32 48x48@32 32x32@32 24x24@32 16x16@32 \
    48x48@8 32x32@8 16x16@8 \
    48x48@4 32x32@4 16x16@4 | LC_ALL=C sort)

actual=$(printf '%s\n' "$listing" | sed -n \
    's/.*--width=\([0-9]*\) --height=\([0-9]*\) --bit-depth=\([0-9]*\).*/\1x\2@\3/p' |
    LC_ALL=C sort)
count=$(printf '%s\n' "$listing" | grep -c -- '--width=' || true)

if [ "$actual" = "$expected" ] && [ "$count" -eq 12 ]; then
    echo "OK: $ico has the 12 expected images (32 bpp: 128 64 48 32 24 16; 8 bpp: 48 32 16; 4 bpp: 48 32 16)"
    exit 0
fi

echo "FAIL: $ico does not have the expected 12 images (found $count)" >&2
# Joined onto one line each for the message.
missing_lines=$(LC_ALL=C comm -23 <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") |
    sed '/^$/d' | tr '\n' ' ' | sed 's/ $//')
extra_lines=$(LC_ALL=C comm -13 <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") |
    sed '/^$/d' | tr '\n' ' ' | sed 's/ $//')
if [ -n "$missing_lines" ]; then
    echo "  missing (size@bpp): $missing_lines" >&2
fi
if [ -n "$extra_lines" ]; then
    echo "  unexpected or duplicated (size@bpp): $extra_lines" >&2
fi
echo "  icotool -l says:" >&2
printf '%s\n' "$listing" | sed 's/^/    /' >&2
exit 1
