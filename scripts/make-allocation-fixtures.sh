#!/usr/bin/env bash
# Images whose files' runs or extents their file system contradicts
# elsewhere, each in Tests/Fixtures/<name> (zstd-compressed), with a manifest
# of what a sound recovery gives: path, size, sha256 of the copy (unknown
# bytes as zeros), unknown bytes in it, and what was forged. Needs root for
# the NTFS (ntfs-3g) and exFAT (exfat-fuse) mounts.
# ntfs_forged_runs, a 16 MiB NTFS volume (mkntfs, 4 KiB clusters, written
#   through ntfs-3g) holding four files of 938,305 bytes written as four
#   appends between small files (fragmented), a resident file of 37 bytes
#   twice, a compressed CSV of 62,400 bytes twice, a sparse file of 100 MiB
#   and a file of 5,000 bytes. In the MFT records, fix-ups kept, one field
#   each: frag_lang.bin's first run 63 clusters longer (allocated size and
#   last VCN left); frag_vcn.bin's last VCN at the end of its first run;
#   frag_volumen.bin's first run moved to start two clusters before the
#   volume's end; kort.txt's value length 5,000 and kort4g.txt's 4 GiB - 1;
#   Komprimeret/tabel.csv's initialised size 1,000. The others are genuine.
#   The image is 4 MiB longer than the volume.
# hfsplus_forged_extents, the hfsplus_journaled fixture (10,240 blocks of
#   4 KiB) with, in its catalog, the first extent of "strand ved Søby.jpg" set
#   to 2^31 blocks and that of "årsrapport 2023.txt" one block longer than its
#   fork's total blocks, and in its extents-overflow file the first extent of
#   database_fragmenteret.db's record set to 2^31 blocks.
# exfat_forged_bitmap, a 64 MiB exFAT volume (mkfs.exfat, 4 KiB clusters,
#   exfat-fuse) with stor.bin, 112,818 bytes stored without a FAT chain, and
#   after it efter1.bin ... efter3.bin of 1 MiB; stor.bin's DataLength and
#   ValidDataLength then say 30 MiB (the set's checksum made again), so that
#   its run goes on over the other files' clusters and free ones; and
#   gyldig.bin, 1 MiB whose ValidDataLength then says 100,000.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
mnt="$work/mnt"
mkdir -p "$mnt"
loop=
cleanup() {
  if mountpoint -q "$mnt"; then umount "$mnt"; fi
  if [ -n "$loop" ]; then losetup -d "$loop"; fi
  rm -rf "$work"
}
trap cleanup EXIT
export SOURCE_DATE_EPOCH=1710414068 TZ=UTC
fixtures="$root/Tests/Fixtures"
header() { printf 'path\tsize\tsha256\tunknown\tnote\n'; }

ntfs_forged_runs() {
local out="$fixtures/ntfs_forged_runs" img="$work/ntfs_forged_runs.img"
mkdir -p "$out"
truncate -s 16M "$img"
mkntfs -q -F -f -L PLACERING -s 512 -c 4096 "$img" >/dev/null
python3 -c "
import sys
sys.stdout.buffer.write(b''.join(b'frag %010d\n' % (i * 16) for i in range(58645))[:938305])" > "$work/frag.bin"
python3 -c "
import sys
sys.stdout.buffer.write(b''.join(b'%05d;Sovanta;%08d;gendannet\n' % (i, i * 37) for i in range(2400)))" > "$work/tabel.csv"
printf 'Kort tekst, som MFT-posten rummer.\r\n' > "$work/kort.txt"
ntfs-3g -o compression "$img" "$mnt"
local f i
for f in frag_lang frag_vcn frag_volumen frag_ekte; do head -c 262144 "$work/frag.bin" > "$mnt/$f.bin"; done
sync
for i in 1 2 3; do
  for f in frag_lang frag_vcn frag_volumen frag_ekte; do
    ( set +o pipefail; tail -c +$((262144 + (i - 1) * 225387 + 1)) "$work/frag.bin" | head -c 225387 ) >> "$mnt/$f.bin"
    sync
    python3 -c "import sys; sys.stdout.buffer.write(bytes(($i * 31 + k) % 256 for k in range(5000)))" > "$mnt/fyld_${f}_$i.bin"
    sync
  done
done
cp "$work/kort.txt" "$mnt/kort.txt"
cp "$work/kort.txt" "$mnt/kort4g.txt"
mkdir "$mnt/Komprimeret"
python3 -c "import os, sys; os.setxattr(sys.argv[1], 'system.ntfs_attrib_be', bytes.fromhex('00000810'))" "$mnt/Komprimeret"
cp "$work/tabel.csv" "$mnt/Komprimeret/tabel.csv"
cp "$work/tabel.csv" "$mnt/Komprimeret/ekte.csv"
truncate -s 100M "$mnt/sparsom.bin"
printf 'TAIL' | dd of="$mnt/sparsom.bin" bs=1 seek=$((100 * 1048576 - 4)) conv=notrunc status=none
python3 -c "import sys; sys.stdout.buffer.write(bytes((k * 7 + 3) % 251 for k in range(5000)))" > "$mnt/halv.bin"
sync
umount "$mnt"
for f in frag_lang frag_vcn frag_volumen frag_ekte; do cmp "$work/frag.bin" <(ntfscat "$img" "$f.bin"); done
cmp "$work/tabel.csv" <(ntfscat "$img" Komprimeret/tabel.csv)
python3 - "$img" "$work/manifest.tsv" <<'EOF'
import hashlib, struct, sys
path, manifest = sys.argv[1], sys.argv[2]
b = bytearray(open(path, "rb").read())
cluster = 4096
volume_clusters = struct.unpack_from("<Q", b, 40)[0] * 512 // cluster

def records():
    for at in range(0, len(b) - 1024, 1024):
        if b[at:at + 4] == b"FILE":
            yield at

def unfix(r):
    usa, count = struct.unpack_from("<HH", r, 4)
    for i in range(count - 1):
        r[512 * i + 510:512 * i + 512] = r[usa + 2 + 2 * i:usa + 4 + 2 * i]

def fix(r):
    usa, count = struct.unpack_from("<HH", r, 4)
    for i in range(count - 1):
        r[usa + 2 + 2 * i:usa + 4 + 2 * i] = r[512 * i + 510:512 * i + 512]
        r[512 * i + 510:512 * i + 512] = r[usa:usa + 2]

def attributes(r):
    at = struct.unpack_from("<H", r, 20)[0]
    while at + 16 <= 1024:
        kind, length = struct.unpack_from("<II", r, at)
        if kind == 0xFFFFFFFF or length < 16:
            return
        yield kind, at
        at += length

def record_of(name):
    """The record offset and its unfixed bytes of the file with that name."""
    found = []
    for at in records():
        r = bytearray(b[at:at + 1024])
        unfix(r)
        for kind, a in attributes(r):
            if kind == 0x30 and r[a + 8] == 0:
                v = a + struct.unpack_from("<H", r, a + 20)[0]
                if r[v + 66:v + 66 + 2 * r[v + 64]].decode("utf-16-le") == name:
                    found.append((at, r))
                    break
    assert len(found) == 1, (name, len(found))
    return found[0]

def data_attribute(r):
    return [a for kind, a in attributes(r) if kind == 0x80 and r[a + 9] == 0][0]

def runs_of(r, a):
    """(header offset, count width, delta width, count, lcn) of each run."""
    pos = a + struct.unpack_from("<H", r, a + 32)[0]
    runs, lcn = [], 0
    while r[pos] != 0:
        cw, dw = r[pos] & 15, r[pos] >> 4
        count = int.from_bytes(r[pos + 1:pos + 1 + cw], "little")
        lcn += int.from_bytes(r[pos + 1 + cw:pos + 1 + cw + dw], "little", signed=True)
        runs.append((pos, cw, dw, count, lcn))
        pos += 1 + cw + dw
    return runs

def store(at, r):
    fix(r)
    b[at:at + 1024] = r

def copy_of(runs, size):
    """What the runs place of size bytes, and how many bytes they leave unknown."""
    out = bytearray()
    for lcn, count in runs:
        out += b[lcn * cluster:(lcn + count) * cluster]
    unknown = max(0, size - len(out))
    return bytes(out[:size]) + bytes(unknown), unknown

rows = []
frag = open(path.replace("ntfs_forged_runs.img", "frag.bin"), "rb").read()

# frag_lang.bin: the first run 63 clusters longer. The runs agree with the
# allocated size and last VCN up to their 230th cluster.
at, r = record_of("frag_lang.bin")
a = data_attribute(r)
runs = runs_of(r, a)
pos, cw, dw, count, lcn = runs[0]
assert count + 63 < 1 << (8 * cw) - 1, runs
r[pos + 1:pos + 1 + cw] = (count + 63).to_bytes(cw, "little")
allocated = struct.unpack_from("<Q", r, a + 40)[0] // cluster
kept, left = [], allocated
for i, (_, _, _, c, l) in enumerate(runs):
    c = c + 63 if i == 0 else c
    kept.append((l, min(c, left)))
    left -= kept[-1][1]
store(at, r)
copy, unknown = copy_of(kept, len(frag))
rows.append(("frag_lang.bin", len(frag), copy, unknown, "first run %d clusters instead of %d" % (count + 63, count)))

# frag_vcn.bin: the last VCN at the end of the first run.
at, r = record_of("frag_vcn.bin")
a = data_attribute(r)
runs = runs_of(r, a)
struct.pack_into("<Q", r, a + 24, runs[0][3] - 1)
store(at, r)
copy, unknown = copy_of([(runs[0][4], runs[0][3])], len(frag))
rows.append(("frag_vcn.bin", len(frag), copy, unknown, "last VCN %d, at the end of the first run" % (runs[0][3] - 1)))

# frag_volumen.bin: the first run starts two clusters before the volume's
# end (the runs after it are placed relative to it, past the end too).
at, r = record_of("frag_volumen.bin")
a = data_attribute(r)
runs = runs_of(r, a)
pos, cw, dw, count, lcn = runs[0]
assert count > 2, runs
r[pos + 1 + cw:pos + 1 + cw + dw] = (volume_clusters - 2).to_bytes(dw, "little", signed=True)
store(at, r)
rows.append(("frag_volumen.bin", len(frag), bytes(len(frag)), len(frag),
             "first run at cluster %d of %d" % (volume_clusters - 2, volume_clusters)))

# kort.txt and kort4g.txt: the resident value's length past the attribute.
kort = open(path.replace("ntfs_forged_runs.img", "kort.txt"), "rb").read()
for name, length in (("kort.txt", 5000), ("kort4g.txt", 0xFFFFFFFF)):
    at, r = record_of(name)
    a = data_attribute(r)
    assert r[a + 8] == 0 and struct.unpack_from("<I", r, a + 16)[0] == len(kort)
    held = struct.unpack_from("<I", r, a + 4)[0] - struct.unpack_from("<H", r, a + 20)[0]
    struct.pack_into("<I", r, a + 16, length)
    store(at, r)
    rows.append((name, length, kort + bytes(held - len(kort)) + bytes(length - held), length - held,
                 "value length %d; the attribute holds %d bytes of value and padding" % (length, held)))

# Komprimeret/tabel.csv: the initialised size 1,000.
tabel = open(path.replace("ntfs_forged_runs.img", "tabel.csv"), "rb").read()
at, r = record_of("tabel.csv")
a = data_attribute(r)
assert r[a + 8] == 1 and struct.unpack_from("<H", r, a + 12)[0] & 1
struct.pack_into("<Q", r, a + 56, 1000)
store(at, r)
rows.append(("Komprimeret/tabel.csv", len(tabel), tabel[:1000] + bytes(len(tabel) - 1000), 0, "initialised size 1000"))

rows.append(("frag_ekte.bin", len(frag), frag, 0, "genuine, fragmented"))
rows.append(("Komprimeret/ekte.csv", len(tabel), tabel, 0, "genuine, compressed"))
open(path, "r+b").write(b)
with open(manifest, "w") as m:
    for name, size, copy, unknown, note in rows:
        assert len(copy) == size
        m.write("%s\t%d\t%s\t%d\t%s\n" % (name, size, hashlib.sha256(copy).hexdigest(), unknown, note))
EOF
# The image goes on for 4 MiB past the volume, as a partition with room
# after its file system does: the moved run lies on the source.
truncate -s 20M "$img"
{
  header
  cat "$work/manifest.tsv"
  printf 'sparsom.bin\t104857600\t%s\t0\tgenuine, sparse, larger than the volume\n' \
    "$( (head -c $((100 * 1048576 - 4)) /dev/zero; printf TAIL) | sha256sum | cut -d' ' -f1)"
  printf 'halv.bin\t5000\t%s\t0\tgenuine, its last cluster partly used\n' \
    "$(python3 -c "import sys; sys.stdout.buffer.write(bytes((k * 7 + 3) % 251 for k in range(5000)))" | sha256sum | cut -d' ' -f1)"
} > "$out/ntfs_forged_runs.manifest.tsv"
zstd -q -19 -f "$img" -o "$out/ntfs_forged_runs.img.zst"
}

hfsplus_forged_extents() {
local out="$fixtures/hfsplus_forged_extents" img="$work/hfsplus_forged_extents.img"
mkdir -p "$out"
zstd -q -d -f "$fixtures/hfsplus_journaled/hfsplus_journaled.img.zst" -o "$img"
python3 - "$img" "$fixtures/hfsplus_journaled/hfsplus_journaled.manifest.tsv" "$work/manifest.tsv" <<'EOF'
import hashlib, struct, sys
path, source_manifest, manifest = sys.argv[1:4]
b = bytearray(open(path, "rb").read())
h = 1024
assert b[h:h + 2] in (b"H+", b"HX")
block, total = struct.unpack_from(">II", b, h + 40)

def fork_extents(at):
    return [struct.unpack_from(">II", b, at + 16 + 8 * i) for i in range(8)]

def file_bytes(extents):
    out = bytearray()
    for start, count in extents:
        out += b[start * block:(start + count) * block]
    return out

def read_fork(at):
    return file_bytes([e for e in fork_extents(at) if e[1]])

catalog_fork, overflow_fork = h + 272, h + 192
catalog_extents = [e for e in fork_extents(catalog_fork) if e[1]]
overflow_extents = [e for e in fork_extents(overflow_fork) if e[1]]

def nodes(extents):
    """(absolute offset, node size) of each node of a B-tree file."""
    first = extents[0][0] * block
    size = struct.unpack_from(">H", b, first + 14 + 18)[0]
    data = []
    for start, count in extents:
        data += [start * block + k for k in range(0, count * block, size)]
    return data, size

def leaf_records(extents):
    offsets, size = nodes(extents)
    for node in offsets:
        if b[node + 8] != 0xFF:
            continue
        n = struct.unpack_from(">H", b, node + 10)[0]
        for i in range(n):
            yield node + struct.unpack_from(">H", b, node + size - 2 - 2 * i)[0]

def catalog_file(name):
    found = []
    for rec in leaf_records(catalog_extents):
        key_length = struct.unpack_from(">H", b, rec)[0]
        chars = struct.unpack_from(">H", b, rec + 6)[0]
        key_name = b[rec + 8:rec + 8 + 2 * chars].decode("utf-16-be")
        data = rec + 2 + key_length
        if key_name == name and struct.unpack_from(">h", b, data)[0] == 2:
            found.append(data)
    assert len(found) == 1, (name, found)
    data = found[0]
    return struct.unpack_from(">I", b, data + 8)[0], data + 88

rows = []
sources = {}
for line in open(source_manifest).read().splitlines()[1:]:
    cols = line.split("\t")
    sources[cols[0]] = (int(cols[1]) if cols[1] != "-" else 0, cols[2])

import unicodedata
def nfd(s):
    return unicodedata.normalize("NFD", s)

# strand ved Søby.jpg: its first extent 2^31 blocks, past the volume.
cnid, fork = catalog_file(nfd("strand ved Søby.jpg"))
size = struct.unpack_from(">Q", b, fork)[0]
struct.pack_into(">I", b, fork + 16 + 4, 1 << 31)
rows.append(("Dokumenter/Billeder/strand ved Søby.jpg", size, bytes(size), size, "first extent 2^31 blocks, past the volume"))

# årsrapport 2023.txt: its one extent one block longer than its total blocks.
cnid, fork = catalog_file(nfd("årsrapport 2023.txt"))
size = struct.unpack_from(">Q", b, fork)[0]
start, count = struct.unpack_from(">II", b, fork + 16)
assert struct.unpack_from(">I", b, fork + 12)[0] == count and start + count + 1 <= total
struct.pack_into(">I", b, fork + 16 + 4, count + 1)
rows.append(("Dokumenter/Rapporter/2023/årsrapport 2023.txt", size, bytes(file_bytes([(start, count)])[:size]), 0,
             "extent %d blocks, the fork's total %d" % (count + 1, count)))

# database_fragmenteret.db: the first extent of its overflow record 2^31 blocks.
cnid, fork = catalog_file("database_fragmenteret.db")
size = struct.unpack_from(">Q", b, fork)[0]
own = fork_extents(fork)
records = []
for rec in leaf_records(overflow_extents):
    if struct.unpack_from(">HBBI", b, rec)[0] == 10 and struct.unpack_from(">I", b, rec + 4)[0] == cnid and b[rec + 2] == 0:
        records.append((struct.unpack_from(">I", b, rec + 8)[0], rec + 12))
assert records, "no overflow record"
records.sort()
struct.pack_into(">I", b, records[0][1] + 4, 1 << 31)
known = bytes(file_bytes(own)[:size])
rows.append(("Dokumenter/database_fragmenteret.db", size, known + bytes(size - len(known)), size - len(known),
             "first extent of its overflow record 2^31 blocks, past the volume"))
open(path, "r+b").write(b)
with open(manifest, "w") as m:
    for name, size, copy, unknown, note in rows:
        assert len(copy) == size
        m.write("%s\t%d\t%s\t%d\t%s\n" % (name, size, hashlib.sha256(copy).hexdigest(), unknown, note))
EOF
{ header; cat "$work/manifest.tsv"; } > "$out/hfsplus_forged_extents.manifest.tsv"
zstd -q -19 -f "$img" -o "$out/hfsplus_forged_extents.img.zst"
}

exfat_forged_bitmap() {
local out="$fixtures/exfat_forged_bitmap" img="$work/exfat_forged_bitmap.img"
mkdir -p "$out"
truncate -s 64M "$img"
mkfs.exfat -c 4096 -L BITMAP "$img" >/dev/null
python3 -c "import sys; sys.stdout.buffer.write(bytes((k * 13 + 7) % 251 for k in range(112818)))" > "$work/stor.bin"
loop=$(losetup -f --show "$img")
mount.exfat-fuse "$loop" "$mnt" >/dev/null
cp "$work/stor.bin" "$mnt/stor.bin"
sync
local i
for i in 1 2 3; do
  python3 -c "import sys; sys.stdout.buffer.write(bytes(($i * 17 + k) % 256 for k in range(1048576)))" > "$mnt/efter$i.bin"
  sync
done
cp "$mnt/efter1.bin" "$mnt/gyldig.bin"
umount "$mnt"
losetup -d "$loop"
loop=
python3 - "$img" "$work/stor.bin" "$work/manifest.tsv" <<'EOF'
import hashlib, struct, sys
path, stor, manifest = sys.argv[1:4]
b = bytearray(open(path, "rb").read())
data = open(stor, "rb").read()
bps, spc = 1 << b[108], 1 << b[109]
cluster = bps * spc
heap = struct.unpack_from("<I", b, 88)[0] * bps
root = struct.unpack_from("<I", b, 96)[0]
at = heap + (root - 2) * cluster
bitmap = None
for e in range(at, at + cluster, 32):
    if b[e] == 0x81:
        first, length = struct.unpack_from("<IQ", b, e + 20)
        bitmap = b[heap + (first - 2) * cluster:heap + (first - 2) * cluster + length]

def entry_set(name):
    """The offsets of the file entry and the stream entry of a file in the root."""
    for e in range(at, at + cluster, 32):
        if b[e] != 0x85:
            continue
        s = e + 32
        names = b"".join(b[s + 32 * k + 2:s + 32 * k + 32] for k in range(1, b[e + 1]))
        if names[:2 * b[s + 3]].decode("utf-16-le") == name:
            return e, s
    raise SystemExit("no " + name)

def set_lengths(name, length, valid):
    e, s = entry_set(name)
    struct.pack_into("<Q", b, s + 24, length)
    struct.pack_into("<Q", b, s + 8, valid)
    checksum = 0
    for k in range(32 * (b[e + 1] + 1)):
        if k not in (2, 3):
            checksum = (((checksum << 15) | (checksum >> 1)) + b[e + k]) & 0xFFFF
    struct.pack_into("<H", b, e + 2, checksum)
    first = struct.unpack_from("<I", b, s + 20)[0]
    return heap + (first - 2) * cluster, first, b[s + 1]

size = 30 << 20
start, first, flags = set_lengths("stor.bin", size, size)
assert flags & 2, "stor.bin has a FAT chain"
# The run as far as the bitmap marks its clusters in use.
used = 0
while (bitmap[(first - 2 + used) // 8] >> ((first - 2 + used) % 8)) & 1:
    used += 1
known = bytes(b[start:start + used * cluster])
assert known[:len(data)] == data
copy = known + bytes(size - len(known))
rows = [("stor.bin", size, copy, size - len(known), "112818 bytes (sha256 %s); DataLength and ValidDataLength say 30 MiB"
         % hashlib.sha256(data).hexdigest())]
# gyldig.bin: its ValidDataLength 100,000 of its 1 MiB, as a system that
# allocates ahead leaves a file; the clusters past it are the file's.
start, first, flags = set_lengths("gyldig.bin", 1048576, 100000)
rows.append(("gyldig.bin", 1048576, bytes(b[start:start + 100000]) + bytes(1048576 - 100000), 0,
             "genuine, ValidDataLength 100000"))
open(path, "r+b").write(b)
with open(manifest, "w") as m:
    for name, length, copy, unknown, note in rows:
        m.write("%s\t%d\t%s\t%d\t%s\n" % (name, length, hashlib.sha256(copy).hexdigest(), unknown, note))
EOF
{
  header
  cat "$work/manifest.tsv"
  for i in 1 2 3; do
    printf 'efter%d.bin\t1048576\t%s\t0\tgenuine\n' "$i" \
      "$(python3 -c "import sys; sys.stdout.buffer.write(bytes(($i * 17 + k) % 256 for k in range(1048576)))" | sha256sum | cut -d' ' -f1)"
  done
} > "$out/exfat_forged_bitmap.manifest.tsv"
zstd -q -19 -f "$img" -o "$out/exfat_forged_bitmap.img.zst"
}

ntfs_forged_runs
hfsplus_forged_extents
exfat_forged_bitmap
echo "$fixtures"
