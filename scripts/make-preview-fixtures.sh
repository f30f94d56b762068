#!/usr/bin/env bash
# Makes the small pictures the thumbnail tests decode (Tests/Fixtures/preview):
# a JPEG whose EXIF orientation turns it upright, a PNG, a HEIC, a TIFF and a
# WebP (whose decoders are Qt's image-format plug-ins), and a JPEG that breaks
# off after its header; four large pictures and an MP4 cut short (see below).
# Needs ImageMagick, libheif's heif-enc, python3, zstd and ffmpeg (Debian:
# imagemagick, libheif-examples, zstd, ffmpeg).
set -euo pipefail
out=$(cd "$(dirname "$0")/.." && pwd)/Tests/Fixtures/preview
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Stored 120x60, left half red and right half blue; orientation 6 (turn 90°
# clockwise) shows it 60x120 with red on top.
convert -size 60x60 xc:red -size 60x60 xc:blue +append -strip -quality 90 "$work/wide.jpg"
# An EXIF segment holding only the orientation, put right after the start marker.
python3 - "$work/wide.jpg" "$out/turned.jpg" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
assert data[:2] == b"\xff\xd8"
tiff = b"MM\x00\x2a" + struct.pack(">I", 8) + struct.pack(">H", 1) + struct.pack(">HHIHH", 0x0112, 3, 1, 6, 0) + struct.pack(">I", 0)
payload = b"Exif\x00\x00" + tiff
segment = b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload
open(sys.argv[2], "wb").write(data[:2] + segment + data[2:])
PY

# 200x100, green with a white square: a thumbnail of 50 is 50x25.
convert -size 200x100 xc:green -fill white -draw "rectangle 20,20 60,60" "$out/plain.png"

# 128x64 HEIC (from true-colour input: heif-enc misreads palette PNGs), left half yellow, right half black, with 8 and 10 bits a channel.
convert -size 64x64 xc:yellow -size 64x64 xc:black +append -depth 8 "PNG24:$work/heif8.png"
convert -size 64x64 xc:yellow -size 64x64 xc:black +append -depth 16 "PNG48:$work/heif16.png"
heif-enc -q 90 -o "$out/photo.heic" "$work/heif8.png"
heif-enc -q 90 -b 10 -o "$out/photo-10bit.heic" "$work/heif16.png"

# 90x45, left half red and right half blue: an 8-bit LZW-compressed TIFF as
# scanners write them, and a lossless WebP.
convert -size 45x45 xc:red -size 45x45 xc:blue +append -depth 8 -type TrueColor -compress lzw "$out/scan.tif"
convert -size 45x45 xc:red -size 45x45 xc:blue +append -define webp:lossless=true "$out/image.webp"

# A JPEG cut off after its first 200 bytes, then noise.
head -c 200 "$out/turned.jpg" > "$out/broken.jpg"
head -c 800 /dev/urandom >> "$out/broken.jpg"

ls -l "$out"

# Large pictures, committed zstd-compressed (Tests/CMakeLists.txt unpacks them):
# a 12000x9000 true-colour PNG and a deflate TIFF of it, navy at the top
# turning orange at the bottom (each row one colour, so they pack small), and
# a 20000x15000 grey PNG, more pixels than a preview decodes, written row by
# row so that nothing holds its 300 MB of pixels.
convert -size 12000x9000 gradient:navy-orange -depth 8 -type TrueColor "PNG24:$work/large.png"
convert "$work/large.png" -depth 8 -type TrueColor -compress zip "$work/large.tif"
python3 - "$work/oversized.png" <<'PY'
import struct, sys, zlib
width, height = 20000, 15000
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
compressor = zlib.compressobj(9)
row = b"\x00" + b"\x80" * width  # filter none, mid grey
parts = [compressor.compress(row) for _ in range(height)]
parts.append(compressor.flush())
with open(sys.argv[1], "wb") as out:
    out.write(b"\x89PNG\r\n\x1a\n")
    out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)))
    out.write(chunk(b"IDAT", b"".join(parts)))
    out.write(chunk(b"IEND", b""))
PY
# A 4200x4200 uncompressed 8-bit TIFF of 53 MB, magenta at the top turning
# navy at the bottom, as ImageMagick (libtiff) writes it: its directory
# after the pixels, beyond the first 48 MiB.
convert -size 4200x4200 gradient:'#ff00ff'-navy -depth 8 -type TrueColor -compress none "$work/uncompressed.tif"
python3 - "$work/uncompressed.tif" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read(8)
directory = struct.unpack("<I" if data[:2] == b"II" else ">I", data[4:8])[0]
assert directory > 48 * 1048576, directory
PY
for name in large.png large.tif oversized.png uncompressed.tif; do
    zstd -q -19 -f "$work/$name" -o "$out/$name.zst"
done
ls -l "$out"/*.zst

# A one-second H.264 MP4 cut off before its index (the moov box, which
# ffmpeg writes last), as a recording that was interrupted leaves it.
ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=10 -t 1 -pix_fmt yuv420p \
    -c:v libx264 "$work/clip.mp4"
python3 - "$work/clip.mp4" "$out/cut.mp4" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
at = 0
while at < len(data):
    size, kind = struct.unpack(">I4s", data[at:at + 8])
    if kind == b"moov":
        break
    at += size
open(sys.argv[2], "wb").write(data[:at])
PY
