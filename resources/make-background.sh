#!/bin/sh
# Draws resources/background.png, the picture built into the program:
# 800 x 600, 8-bit RGBA, not interlaced, with an ICC profile (iCCP), a pixel
# size of 2835 pixels per metre (pHYs) and a fixed time stamp (tIME), so that
# running this again gives the same file.
#
# Needs Debian's imagemagick (ImageMagick 6), python3 and the DejaVu fonts.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
out="$here/background.png"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Call ImageMagick's own binary, not whatever "convert" comes first on the path.
if command -v convert-im6.q16 >/dev/null 2>&1; then
    convert=convert-im6.q16
else
    convert=/usr/bin/convert
fi

font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf

# A small ICC v2 display profile of our own: sRGB primaries adapted to D50,
# gamma 2.2 curves.
python3 - "$work/vantorel.icc" <<'EOF'
import struct
import sys

def s15(value):
    return struct.pack(">i", int(round(value * 65536)))

def xyz(x, y, z):
    return b"XYZ " + b"\0" * 4 + s15(x) + s15(y) + s15(z)

def description(text):
    ascii_text = text.encode("ascii") + b"\0"
    return (b"desc" + b"\0" * 4 + struct.pack(">I", len(ascii_text)) + ascii_text
            + struct.pack(">II", 0, 0) + struct.pack(">HB", 0, 0) + b"\0" * 67)

def plain_text(text):
    return b"text" + b"\0" * 4 + text.encode("ascii") + b"\0"

gamma = b"curv" + b"\0" * 4 + struct.pack(">IH", 1, int(round(2.2 * 256)))
tags = [
    (b"desc", description("Vantorel RGB")),
    (b"cprt", plain_text("No copyright, use freely")),
    (b"wtpt", xyz(0.9642, 1.0, 0.8249)),
    (b"rXYZ", xyz(0.4361, 0.2225, 0.0139)),
    (b"gXYZ", xyz(0.3851, 0.7169, 0.0971)),
    (b"bXYZ", xyz(0.1431, 0.0606, 0.7141)),
    (b"rTRC", gamma),
    (b"gTRC", gamma),
    (b"bTRC", gamma),
]

def pad(data):
    return data + b"\0" * (-len(data) % 4)

offset = 128 + 4 + 12 * len(tags)
table = struct.pack(">I", len(tags))
body = b""
for signature, data in tags:
    table += signature + struct.pack(">II", offset + len(body), len(data))
    body += pad(data)

size = offset + len(body)
header = (struct.pack(">I", size) + b"\0" * 4 + struct.pack(">I", 0x02100000)
          + b"mntr" + b"RGB " + b"XYZ "
          + struct.pack(">6H", 2024, 1, 1, 0, 0, 0)
          + b"acsp" + b"\0" * 4 + b"\0" * 4 + b"\0" * 4 + b"\0" * 4 + b"\0" * 8
          + struct.pack(">I", 0)
          + s15(0.9642) + s15(1.0) + s15(0.8249)
          + b"\0" * 4 + b"\0" * 16 + b"\0" * 28)
assert len(header) == 128
with open(sys.argv[1], "wb") as f:
    f.write(header + table + body)
EOF

# The logo mark: a broad "V" with a diamond above its fork.
big_mark="polygon 60,110 180,110 250,330 320,110 440,110 305,490 195,490 polygon 250,150 285,200 250,250 215,200"
small_mark="polygon 606,548 618,548 625,570 632,548 644,548 631,584 619,584 polygon 625,552 628,557 625,562 622,557"

"$convert" -size 800x600 xc:black \
    -fill '#2e2e2e' -draw "$big_mark" \
    -fill '#8a8a8a' -draw "$small_mark" \
    -font "$font" -pointsize 24 -fill '#d8d8d8' -annotate +652+576 'Vantorel' \
    "$work/drawn.miff"

# The chunks are added in a second pass: ImageMagick 6 drops the tIME chunk of
# a picture it has just drawn. It takes the time from SOURCE_DATE_EPOCH and
# only then honours png:tIME; both fix it at 2024-01-01 00:00:00 UTC.
SOURCE_DATE_EPOCH=1704067200 "$convert" "$work/drawn.miff" \
    -alpha set -interlace none \
    -units PixelsPerCentimeter -density 28.35 \
    -profile "$work/vantorel.icc" \
    -define png:tIME=2024-01-01T00:00:00Z \
    -define png:exclude-chunks=date,bKGD,gAMA,cHRM,tEXt,vpAg \
    -define png:color-type=6 -define png:bit-depth=8 \
    "PNG32:$out"

echo "wrote $out"
