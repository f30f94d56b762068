#!/usr/bin/env bash
# Images whose files are larger than what the source holds of them, or whose
# runs their file system contradicts elsewhere, each in Tests/Fixtures/<name>
# (zstd-compressed, with a manifest of what a sound recovery gives). Needs
# root for the NTFS (ntfs-3g) and exFAT (kernel or exfat-fuse) mounts.
# fat32_fragmented_cut, a 64 MiB FAT32 volume (mkfs.fat, 512-byte clusters)
#   holding frag.bin, 30 MiB written with mcopy; its clusters are then laid
#   out again, the chain intact in both FATs (mtools reads it back whole):
#   file bytes 0-20 MiB at volume bytes 41-61 MiB, 20-30 MiB at 2-12 MiB. The
#   image is cut to its first 15 MiB, as a stopped acquisition leaves it.
#   Every 16 bytes of the file say their own offset.
# ntfs_sparse_tail, a 16 MiB NTFS volume (mkntfs, written through ntfs-3g)
#   holding a sparse file of 100 MiB whose last 4 bytes are "TAIL".
# fat16_forged_sizes, a 32 MiB FAT16 volume (mtools) with 300 files of 7
#   bytes in FORGED/ whose directory entries say 0xFFFFFFFF bytes, and three
#   genuine files in EKTE/.
# exfat_forged_sizes, a 64 MiB exFAT volume (mkfs.exfat) with five files of
#   7 bytes whose stream entries say 1 TiB (DataLength and ValidDataLength,
#   the set's checksum made again), and two genuine files.
# fat16_forged_deleted, the fat16 fixture's volume with 300 files of 7 bytes
#   copied into FORGED/ with mtools, whose entries are then marked deleted
#   (0xE5) and say 0xFFFFFFFF bytes: each is read from its first cluster on to
#   the volume's end, far more than the volume's existing files together.
# exfat_forged_crowd, a 64 MiB exFAT volume (mkfs.exfat, exfat-fuse) with 295
#   files of 7 bytes, a001.bin ... a295.bin, whose stream entries say
#   NoFatChain and 1 TiB, and after them the genuine ekte.bin of 40 MiB: each
#   forged run goes on through the clusters of the files after it.
# ntfs_forged_size, a 16 MiB NTFS volume (mkntfs, written through ntfs-3g)
#   holding note.txt, 1,216 bytes in one cluster of 4 KiB, and other.txt;
#   then, in note.txt's MFT record, the non-resident $DATA's real size (offset
#   0x30 of the attribute) is set to 1 TiB, its allocated size (4,096) and
#   initialised size (1,216) left, the fix-ups kept. ntfs_forged_size_huge is
#   the same volume with the real size 0x7FFFFFFFFFFFFFF0.
# fat32_no_room, a 256 MiB FAT32 volume (mkfs.fat, 2 KiB clusters, mtools)
#   with, in this order in its root, AFFALD/ of 250 files of 7 bytes whose
#   entries are then marked deleted (0xE5) and say 0xFFFFFFFF bytes (each is
#   read from its first cluster to the volume's end, about 250 MiB), 26 live
#   files of 1 MiB in LEVENDE/, and SENERE/ with three files of 3,000 bytes
#   deleted with mdel, whose clusters nothing takes since.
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
# apfs_forged_extents, the apfs_single fixture (mkapfs and the Linux APFS
#   driver; 24,576 blocks of 4 KiB) with, in its file-system tree's leaves
#   (each leaf's checksum made again), the first file extent (logical 0) of
#   Video/miniature_00.jpg ... miniature_04.jpg and of "sparse
#   diskimage.img" set to 8 blocks, so that it reaches into the next extent,
#   that of miniature_05.jpg ... miniature_09.jpg to 2^20 blocks, past the
#   container, and that of huskeseddel.txt to 2 blocks, past its data
#   stream's allocated size of 1 block. The blocks of the two large videos are
#   zero-filled to keep the image small; nothing else lives in them.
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
export MTOOLS_SKIP_CHECK=1
export SOURCE_DATE_EPOCH=1710414068 TZ=UTC
fixtures="$root/Tests/Fixtures"
sha() { sha256sum "$1" | cut -d' ' -f1; }

# Sets the size fields of the entries of the files F001.TXT ... (7 bytes
# each) in the FAT image $1 to 0xFFFFFFFF, and, with $3 "deleted", marks
# the entries deleted (0xE5); there must be $2 of them.
forge_sizes() {
python3 - "$1" "$2" "$3" <<'EOF2'
import re, struct, sys
with open(sys.argv[1], "r+b") as f:
    b = bytearray(f.read())
    n = 0
    for m in re.finditer(rb"F[0-9]{3}    TXT", bytes(b)):
        if m.start() % 32: continue
        assert struct.unpack_from("<I", b, m.start() + 28)[0] == 7
        struct.pack_into("<I", b, m.start() + 28, 0xFFFFFFFF)
        if sys.argv[3] == "deleted": b[m.start()] = 0xE5
        n += 1
    assert n == int(sys.argv[2]), n
    f.seek(0); f.write(b)
EOF2
}


fat32_fragmented_cut() {
out="$fixtures/fat32_fragmented_cut"
mkdir -p "$out"
img="$work/fat32_fragmented_cut.img"
mkfs.fat --invariant -F 32 -S 512 -s 1 -n FRAGMENT -i 5A100042 -C "$img" 65536 >/dev/null
python3 - "$work/frag.bin" <<'EOF'
import sys
with open(sys.argv[1], "wb") as f:
    f.write(b"".join(b"%015d\n" % (i * 16) for i in range(30 * 1024 * 1024 // 16)))
EOF
mcopy -i "$img" "$work/frag.bin" ::FRAG.BIN
python3 - "$img" "$work/frag.bin" <<'EOF'
import struct, sys
img, data = sys.argv[1], open(sys.argv[2], "rb").read()
with open(img, "r+b") as f:
    boot = f.read(512)
    bps, spc = struct.unpack_from("<HB", boot, 11)
    reserved, fats = struct.unpack_from("<HB", boot, 14)
    fatsz = struct.unpack_from("<I", boot, 36)[0]
    rootc = struct.unpack_from("<I", boot, 44)[0]
    cs = bps * spc
    fat_off = reserved * bps
    data_off = fat_off + fats * fatsz * bps
    def coff(c): return data_off + (c - 2) * cs
    f.seek(fat_off); fat = bytearray(f.read(fatsz * bps))
    def get(c): return struct.unpack_from("<I", fat, 4 * c)[0] & 0x0FFFFFFF
    def put(c, v): struct.pack_into("<I", fat, 4 * c, v)
    f.seek(coff(rootc)); rootdir = bytearray(f.read(cs))
    at = rootdir.find(b"FRAG    BIN")
    first = struct.unpack_from("<H", rootdir, at + 20)[0] << 16 | struct.unpack_from("<H", rootdir, at + 26)[0]
    c = first
    while c < 0x0FFFFFF8:
        n = get(c); put(c, 0); c = n
    MiB = 1 << 20
    head = [(41 * MiB + i * cs - data_off) // cs + 2 for i in range(20 * MiB // cs)]
    tail = [(2 * MiB + i * cs - data_off) // cs + 2 for i in range(10 * MiB // cs)]
    chain = head + tail
    assert all((41 * MiB - data_off) % cs == 0 for _ in [0]) and min(tail) > rootc
    for a, b in zip(chain, chain[1:]): put(a, b)
    put(chain[-1], 0x0FFFFFFF)
    for i, c in enumerate(chain):
        f.seek(coff(c)); f.write(data[i * cs:(i + 1) * cs])
    struct.pack_into("<H", rootdir, at + 20, chain[0] >> 16)
    struct.pack_into("<H", rootdir, at + 26, chain[0] & 0xFFFF)
    f.seek(coff(rootc)); f.write(rootdir)
    for i in range(fats):
        f.seek(fat_off + i * fatsz * bps); f.write(fat)
EOF
mcopy -n -i "$img" ::FRAG.BIN "$work/back.bin"
cmp "$work/frag.bin" "$work/back.bin"
truncate -s 15M "$img"
{
  printf 'path\tsize\tsha256\tstatus\tmtime\tfragments\tnote\n'
  printf 'FRAG.BIN\t%s\t%s\texisting\t-\t2\tbytes 0-20 MiB lie past the image'"'"'s end, 20-30 MiB are in it\n' \
    "$(stat -c %s "$work/frag.bin")" "$(sha "$work/frag.bin")"
} > "$out/fat32_fragmented_cut.manifest.tsv"
zstd -q -19 -f "$img" -o "$out/fat32_fragmented_cut.img.zst"

}

ntfs_sparse_tail() {
out="$fixtures/ntfs_sparse_tail"
mkdir -p "$out"
img="$work/ntfs_sparse_tail.img"
truncate -s 16M "$img"
mkntfs -q -F -f -L SPARSOM -s 512 -c 4096 "$img" >/dev/null
ntfs-3g "$img" "$mnt"
truncate -s 100M "$mnt/sparsom.bin"
printf 'TAIL' | dd of="$mnt/sparsom.bin" bs=1 seek=$((100 * 1024 * 1024 - 4)) conv=notrunc status=none
umount "$mnt"
ntfscat "$img" sparsom.bin > "$work/sparsom.bin"
{
  printf 'path\tsize\tsha256\tstatus\tmtime\tfragments\tnote\n'
  printf 'sparsom.bin\t%s\t%s\texisting\t-\t2\tsparse but for the last cluster; ends in TAIL (ntfscat)\n' \
    "$(stat -c %s "$work/sparsom.bin")" "$(sha "$work/sparsom.bin")"
} > "$out/ntfs_sparse_tail.manifest.tsv"
zstd -q -19 -f "$img" -o "$out/ntfs_sparse_tail.img.zst"

}

fat16_forged_sizes() {
out="$fixtures/fat16_forged_sizes"
mkdir -p "$out"
img="$work/fat16_forged_sizes.img"
mkfs.fat --invariant -F 16 -s 4 -n FORFALSKET -i 5A100043 -C "$img" 32768 >/dev/null
mmd -i "$img" ::FORGED ::EKTE
for i in $(seq -w 1 300); do printf 'fil%s\n' "$i" > "$work/f$i.txt"; done
mcopy -i "$img" "$work"/f*.txt ::FORGED/
head -c 70000 /dev/zero | tr '\0' 'a' > "$work/ekte1.txt"
printf 'en ægte fil\n' > "$work/ekte2.txt"
python3 -c "import sys; sys.stdout.buffer.write(bytes(range(256)) * 40)" > "$work/ekte3.bin"
mcopy -i "$img" "$work/ekte1.txt" "$work/ekte2.txt" "$work/ekte3.bin" ::EKTE/
forge_sizes "$img" 300 live
{
  printf 'path\tsize\tsha256\tstatus\tmtime\tfragments\tnote\n'
  for f in ekte1.txt ekte2.txt ekte3.bin; do
    printf 'EKTE/%s\t%s\t%s\texisting\t-\t1\tgenuine\n' "$(echo $f | tr a-z A-Z)" "$(stat -c %s "$work/$f")" "$(sha "$work/$f")"
  done
  for i in $(seq -w 1 300); do
    printf 'FORGED/F%s.TXT\t4294967295\t-\texisting\t-\t1\t7 bytes "fil%s\\n" in one cluster; the size field says 0xFFFFFFFF\n' "$i" "$i"
  done
} > "$out/fat16_forged_sizes.manifest.tsv"
zstd -q -19 -f "$img" -o "$out/fat16_forged_sizes.img.zst"

}

exfat_forged_sizes() {
out="$fixtures/exfat_forged_sizes"
mkdir -p "$out"
img="$work/exfat_forged_sizes.img"
truncate -s 64M "$img"
mkfs.exfat -L FORFALSKET "$img" >/dev/null
loop=$(losetup --find --show "$img")
mount.exfat-fuse "$loop" "$mnt" >/dev/null
for i in 1 2 3 4 5; do printf 'stor%s!\n' "$i" | head -c 7 > "$mnt/stor$i.bin"; done
head -c 100000 /dev/zero | tr '\0' 'e' > "$mnt/ekte1.txt"
printf 'en ægte fil\n' > "$mnt/ekte2.txt"
cp "$mnt/ekte1.txt" "$mnt/ekte2.txt" "$work/"
umount "$mnt"
losetup -d "$loop"
loop=
python3 - "$img" <<'EOF'
import struct, sys
with open(sys.argv[1], "r+b") as f:
    b = bytearray(f.read())
    forged = 0
    for at in range(0, len(b) - 96, 32):
        if b[at] != 0x85: continue
        count = b[at + 1]
        if b[at + 32] != 0xC0 or count < 2: continue
        # The name: the set's name entries (0xC1).
        name = b"".join(bytes(b[at + 64 + 32 * k + 2:at + 64 + 32 * k + 32]) for k in range(count - 1))
        text = name.decode("utf-16-le", "ignore").split("\x00")[0]
        if not text.startswith("stor"): continue
        se = at + 32
        struct.pack_into("<Q", b, se + 8, 1 << 40)   # ValidDataLength
        struct.pack_into("<Q", b, se + 24, 1 << 40)  # DataLength
        total = 32 * (count + 1)
        s = 0
        for i in range(total):
            if i in (2, 3): continue
            s = ((s << 15) | (s >> 1)) & 0xFFFF
            s = (s + b[at + i]) & 0xFFFF
        struct.pack_into("<H", b, at + 2, s)
        forged += 1
    assert forged == 5, forged
    f.seek(0); f.write(b)
EOF
{
  printf 'path\tsize\tsha256\tstatus\tmtime\tfragments\tnote\n'
  for f in ekte1.txt ekte2.txt; do
    printf '%s\t%s\t%s\texisting\t-\t1\tgenuine\n' "$f" "$(stat -c %s "$work/$f")" "$(sha "$work/$f")"
  done
  for i in 1 2 3 4 5; do
    printf 'stor%s.bin\t1099511627776\t-\texisting\t-\t1\t7 bytes in one cluster; DataLength says 1 TiB\n' "$i"
  done
} > "$out/exfat_forged_sizes.manifest.tsv"
zstd -q -19 -f "$img" -o "$out/exfat_forged_sizes.img.zst"
}

fat16_forged_deleted() {
out="$fixtures/fat16_forged_deleted"
mkdir -p "$out"
img="$work/fat16_forged_deleted.img"
zstd -q -d -f "$fixtures/fat16/fat16.img.zst" -o "$img"
mmd -i "$img" ::FORGED
mkdir -p "$work/forged"
for i in $(seq -w 1 300); do printf 'fil%s\n' "$i" > "$work/forged/F$i.TXT"; done
mcopy -i "$img" "$work"/forged/F*.TXT ::FORGED/
forge_sizes "$img" 300 deleted
{
  printf 'path\tsize\tsha256\tstatus\tmtime\tfragments\tnote\n'
  # The base volume's existing files and folders; its deleted files' clusters
  # may have gone to the forged files.
  awk -F'\t' 'NR > 1 && $4 == "existing"' "$fixtures/fat16/fat16.manifest.tsv"
  printf 'FORGED/\t-\t-\texisting\t-\t-\tdirectory\n'
  for i in $(seq -w 1 300); do
    printf 'FORGED/_%s.TXT\t4294967295\t-\tdeleted\t-\t1\t7 bytes "fil%s\\n" in one cluster; entry marked deleted (0xE5), its size field says 0xFFFFFFFF\n' "$i" "$i"
  done
} > "$out/fat16_forged_deleted.manifest.tsv"
zstd -q -19 -f "$img" -o "$out/fat16_forged_deleted.img.zst"
}

exfat_forged_crowd() {
out="$fixtures/exfat_forged_crowd"
mkdir -p "$out"
img="$work/exfat_forged_crowd.img"
truncate -s 64M "$img"
mkfs.exfat -c 4096 -L TRAENGSEL "$img" >/dev/null
loop=$(losetup --find --show "$img")
mount.exfat-fuse "$loop" "$mnt" >/dev/null
# The entries first, so that the folder's clusters lie together and no
# entry set is split between two of them; then the files' bytes.
for i in $(seq -w 1 295); do : > "$mnt/a$i.bin"; done
for i in $(seq -w 1 295); do printf 'a%s!!\n' "$i" > "$mnt/a$i.bin"; done
# Every 4 KiB block of the genuine file says its own number.
python3 -c "
import sys
sys.stdout.buffer.write(b''.join((b'ekte blok %08d ' % i).ljust(4095, b'.') + b'\n' for i in range(10240)))
" > "$work/ekte.bin"
cp "$work/ekte.bin" "$mnt/ekte.bin"
umount "$mnt"
losetup -d "$loop"
loop=
python3 - "$img" <<'EOF2'
import struct, sys
with open(sys.argv[1], "r+b") as f:
    b = bytearray(f.read())
    forged = 0
    for at in range(0, len(b) - 96, 32):
        if b[at] != 0x85: continue
        count = b[at + 1]
        if b[at + 32] != 0xC0 or count < 2: continue
        name = b"".join(bytes(b[at + 64 + 32 * k + 2:at + 64 + 32 * k + 32]) for k in range(count - 1))
        text = name.decode("utf-16-le", "ignore").split("\x00")[0]
        if not (len(text) == 8 and text.startswith("a") and text.endswith(".bin")): continue
        se = at + 32
        assert struct.unpack_from("<Q", b, se + 24)[0] == 7
        b[se + 1] |= 0x02                            # NoFatChain
        struct.pack_into("<Q", b, se + 8, 1 << 40)   # ValidDataLength
        struct.pack_into("<Q", b, se + 24, 1 << 40)  # DataLength
        s = 0
        for i in range(32 * (count + 1)):
            if i in (2, 3): continue
            s = ((s << 15) | (s >> 1)) & 0xFFFF
            s = (s + b[at + i]) & 0xFFFF
        struct.pack_into("<H", b, at + 2, s)
        forged += 1
    assert forged == 295, forged
    f.seek(0); f.write(b)
EOF2
{
  printf 'path\tsize\tsha256\tstatus\tmtime\tfragments\tnote\n'
  printf 'ekte.bin\t%s\t%s\texisting\t-\t1\tgenuine, after the forged files\n' "$(stat -c %s "$work/ekte.bin")" "$(sha "$work/ekte.bin")"
  for i in $(seq -w 1 295); do
    printf 'a%s.bin\t1099511627776\t-\texisting\t-\t1\t7 bytes in one cluster; NoFatChain, DataLength says 1 TiB\n' "$i"
  done
} > "$out/exfat_forged_crowd.manifest.tsv"
zstd -q -19 -f "$img" -o "$out/exfat_forged_crowd.img.zst"
}

ntfs_forged_size() {
out="$fixtures/ntfs_forged_size"
mkdir -p "$out"
img="$work/ntfs_forged_size_base.img"
truncate -s 16M "$img"
mkntfs -q -F -f -L FORFALSKET -s 512 -c 4096 "$img" >/dev/null
python3 -c "import sys; sys.stdout.buffer.write(b''.join(b'note %010d\n' % (i * 16) for i in range(76)))" > "$work/note.txt"
python3 -c "import sys; sys.stdout.buffer.write(bytes((i * 7 + 3) % 251 for i in range(10000)))" > "$work/other.txt"
ntfs-3g "$img" "$mnt"
cp "$work/note.txt" "$work/other.txt" "$mnt/"
umount "$mnt"
cmp "$work/note.txt" <(ntfscat "$img" note.txt)
cmp "$work/other.txt" <(ntfscat "$img" other.txt)
for variant in ntfs_forged_size:1099511627776 ntfs_forged_size_huge:9223372036854775792; do
  name=${variant%%:*} size=${variant#*:}
  cp "$img" "$work/$name.img"
  python3 - "$work/$name.img" "$size" <<'EOF'
import struct, sys
path, size = sys.argv[1], int(sys.argv[2])
with open(path, "rb") as f:
    b = bytearray(f.read())
name = "note.txt".encode("utf-16-le")
found = 0
for rec in range(0, len(b) - 1024, 1024):
    if b[rec:rec + 4] != b"FILE":
        continue
    r = bytearray(b[rec:rec + 1024])
    usa, count = struct.unpack_from("<HH", r, 4)
    check = r[usa:usa + 2]
    if any(r[512 * i + 510:512 * i + 512] != check for i in range(count - 1)):
        continue
    for i in range(count - 1):
        r[512 * i + 510:512 * i + 512] = r[usa + 2 + 2 * i:usa + 4 + 2 * i]
    at, data, named = struct.unpack_from("<H", r, 20)[0], None, False
    while at + 16 <= 1024:
        kind, length = struct.unpack_from("<II", r, at)
        if kind == 0xFFFFFFFF or length < 16:
            break
        if kind == 0x30 and r[at + 8] == 0:
            value = at + struct.unpack_from("<H", r, at + 20)[0]
            named = named or r[value + 66:value + 66 + 2 * r[value + 64]] == name
        if kind == 0x80 and r[at + 9] == 0:
            data = at
        at += length
    if not named:
        continue
    assert data is not None and r[data + 8] == 1, "note.txt's $DATA is not non-resident"
    allocated, real, initialised = struct.unpack_from("<QQQ", r, data + 0x28)
    assert (allocated, real, initialised) == (4096, 1216, 1216), (allocated, real, initialised)
    # The eight bytes lie clear of the update sequence's places.
    assert all((data + 0x30 + k) % 512 < 510 for k in range(8))
    struct.pack_into("<Q", b, rec + data + 0x30, size)
    found += 1
assert found == 1, found
with open(path, "r+b") as f:
    f.write(b)
EOF
  zstd -q -19 -f "$work/$name.img" -o "$out/$name.img.zst"
done
{
  printf 'path\tsize\tsha256\tstatus\tmtime\tfragments\tnote\n'
  printf 'note.txt\t1099511627776\t-\texisting\t-\t1\t1216 bytes, "note %%010d\\n" %% (16 * i) for i = 0 ... 75 (sha256 %s), in one cluster of 4096; the real size says 1 TiB (in ntfs_forged_size_huge 9223372036854775792)\n' "$(sha "$work/note.txt")"
  printf 'other.txt\t%s\t%s\texisting\t-\t1\tgenuine\n' "$(stat -c %s "$work/other.txt")" "$(sha "$work/other.txt")"
} > "$out/ntfs_forged_size.manifest.tsv"
}

fat32_no_room() {
out="$fixtures/fat32_no_room"
mkdir -p "$out"
img="$work/fat32_no_room.img"
mkfs.fat --invariant -F 32 -S 512 -s 4 -n PLADS -i 5A100052 -C "$img" 262144 >/dev/null
mmd -i "$img" ::AFFALD ::LEVENDE ::SENERE
mkdir -p "$work/affald" "$work/levende" "$work/senere"
for i in $(seq -w 1 250); do printf 'fil%s\n' "$i" > "$work/affald/F$i.TXT"; done
mcopy -i "$img" "$work"/affald/F*.TXT ::AFFALD/
# Every 16 bytes of a live file say the file's number and their offset.
python3 - "$work/levende" <<'EOF2'
import os, sys
for i in range(1, 27):
    with open(os.path.join(sys.argv[1], "LIV%02d.BIN" % i), "wb") as f:
        f.write(b"".join(b"%02d:%012d\n" % (i, k * 16) for k in range(65536)))
EOF2
mcopy -i "$img" "$work"/levende/LIV*.BIN ::LEVENDE/
for i in 1 2 3; do
  python3 -c "import sys; sys.stdout.buffer.write((b'god fil $i ' * 300)[:3000])" > "$work/senere/GOD$i.BIN"
done
mcopy -i "$img" "$work"/senere/GOD*.BIN ::SENERE/
mdel -i "$img" ::SENERE/GOD1.BIN ::SENERE/GOD2.BIN ::SENERE/GOD3.BIN
forge_sizes "$img" 250 deleted
{
  printf 'path\tsize\tsha256\tstatus\tmtime\tfragments\tnote\n'
  for i in $(seq -w 1 250); do
    printf 'AFFALD/_%s.TXT\t4294967295\t-\tdeleted\t-\t1\t7 bytes "fil%s\\n" in one cluster; entry marked deleted (0xE5), its size field says 0xFFFFFFFF\n' "$i" "$i"
  done
  for i in $(seq -w 1 26); do
    printf 'LEVENDE/LIV%s.BIN\t%s\t%s\texisting\t-\t1\tlive\n' "$i" "$(stat -c %s "$work/levende/LIV$i.BIN")" "$(sha "$work/levende/LIV$i.BIN")"
  done
  for i in 1 2 3; do
    printf 'SENERE/_OD%s.BIN\t3000\t%s\tdeleted\t-\t1\tdeleted with mdel; its clusters are free\n' "$i" "$(sha "$work/senere/GOD$i.BIN")"
  done
} > "$out/fat32_no_room.manifest.tsv"
zstd -q -19 -f "$img" -o "$out/fat32_no_room.img.zst"
}


# The manifest of a forged image: path, size, sha256 of a sound copy
# (unknown bytes as zeros), unknown bytes, what was forged. The Python that
# forges an image hands write_rows its rows.
allocation_header() { printf 'path\tsize\tsha256\tunknown\tnote\n'; }
cat > "$work/rows.py" <<'EOF'
import hashlib
def write_rows(manifest, rows):
    with open(manifest, "w") as m:
        for name, size, copy, unknown, note in rows:
            assert len(copy) == size
            m.write("%s\t%d\t%s\t%d\t%s\n" % (name, size, hashlib.sha256(copy).hexdigest(), unknown, note))
EOF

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
python3 - "$img" "$work/manifest.tsv" "$work" <<'EOF'
import hashlib, struct, sys
sys.path.insert(0, sys.argv[-1])
from rows import write_rows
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
write_rows(manifest, rows)
EOF
# The image goes on for 4 MiB past the volume, as a partition with room
# after its file system does: the moved run lies on the source.
truncate -s 20M "$img"
{
  allocation_header
  cat "$work/manifest.tsv"
  printf 'sparsom.bin\t104857600\t%s\t0\tgenuine, sparse, larger than the volume\n' \
    "$( (head -c $((100 * 1048576 - 4)) /dev/zero; printf TAIL) | sha256sum | cut -d' ' -f1)"
  printf 'halv.bin\t5000\t%s\t0\tgenuine, its last cluster partly used\n' \
    "$(python3 -c "import sys; sys.stdout.buffer.write(bytes((k * 7 + 3) % 251 for k in range(5000)))" | sha256sum | cut -d' ' -f1)"
} > "$out/ntfs_forged_runs.manifest.tsv"
zstd -q -19 -f "$img" -o "$out/ntfs_forged_runs.img.zst"
}

# Makes the fixture $1 from a copy of the fixture $2, forged by the Python on
# standard input, which is given the image, $2's manifest, the manifest to
# write and the work folder.
forged_copy() {
local out="$fixtures/$1" img="$work/$1.img"
mkdir -p "$out"
zstd -q -d -f "$fixtures/$2/$2.img.zst" -o "$img"
python3 - "$img" "$fixtures/$2/$2.manifest.tsv" "$work/manifest.tsv" "$work"
{ allocation_header; cat "$work/manifest.tsv"; } > "$out/$1.manifest.tsv"
zstd -q -19 -f "$img" -o "$out/$1.img.zst"
}

hfsplus_forged_extents() {
forged_copy hfsplus_forged_extents hfsplus_journaled <<'EOF'
import hashlib, struct, sys
sys.path.insert(0, sys.argv[-1])
from rows import write_rows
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
write_rows(manifest, rows)
EOF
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
python3 - "$img" "$work/stor.bin" "$work/manifest.tsv" "$work" <<'EOF'
import hashlib, struct, sys
sys.path.insert(0, sys.argv[-1])
from rows import write_rows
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
write_rows(manifest, rows)
EOF
{
  allocation_header
  cat "$work/manifest.tsv"
  for i in 1 2 3; do
    printf 'efter%d.bin\t1048576\t%s\t0\tgenuine\n' "$i" \
      "$(python3 -c "import sys; sys.stdout.buffer.write(bytes(($i * 17 + k) % 256 for k in range(1048576)))" | sha256sum | cut -d' ' -f1)"
  done
} > "$out/exfat_forged_bitmap.manifest.tsv"
zstd -q -19 -f "$img" -o "$out/exfat_forged_bitmap.img.zst"
}

apfs_forged_extents() {
forged_copy apfs_forged_extents apfs_single <<'EOF'
import hashlib, struct, sys
sys.path.insert(0, sys.argv[-1])
from rows import write_rows
image, source_manifest, manifest = sys.argv[1:4]
b = bytearray(open(image, "rb").read())
assert b[32:36] == b"NXSB"
bs, count = struct.unpack_from("<IQ", b, 36)

def fletcher64(block):
    s1 = s2 = 0
    for (w,) in struct.iter_unpack("<I", block[8:]):
        s1 = (s1 + w) % 0xFFFFFFFF
        s2 = (s2 + s1) % 0xFFFFFFFF
    c1 = 0xFFFFFFFF - (s1 + s2) % 0xFFFFFFFF
    c2 = 0xFFFFFFFF - (s1 + c1) % 0xFFFFFFFF
    return c2 << 32 | c1

def block(n):
    return b[n * bs:(n + 1) * bs]

def seal(n):
    struct.pack_into("<Q", b, n * bs, fletcher64(block(n)))

# The newest valid container superblock of the checkpoint area.
sb, xid = block(0), struct.unpack_from("<Q", b, 16)[0]
areas, first = struct.unpack_from("<I", b, 104)[0], struct.unpack_from("<Q", b, 112)[0]
for k in range(areas):
    c = block(first + k)
    if c[32:36] == b"NXSB" and struct.unpack_from("<Q", c, 0)[0] == fletcher64(c) and struct.unpack_from("<Q", c, 16)[0] > xid:
        sb, xid = c, struct.unpack_from("<Q", c, 16)[0]

def records(n):
    """(level, [(key at, key length, value at, value length)]) of B-tree node n, offsets absolute."""
    node = block(n)
    flags, level, keys, toc, toclen = struct.unpack_from("<HHIHH", node, 32)
    start, end = n * bs + 56 + toc + toclen, n * bs + bs - (40 if flags & 1 else 0)
    out = []
    for i in range(keys):
        if flags & 4:
            ko, vo = struct.unpack_from("<HH", node, 56 + toc + 4 * i)
            kl, vl = 16, 16 if level == 0 else 8
        else:
            ko, kl, vo, vl = struct.unpack_from("<HHHH", node, 56 + toc + 8 * i)
        if vo != 0xFFFF:
            out.append((start + ko, kl, end - vo, vl))
    return level, out

def omap(n):
    found, stack = {}, [struct.unpack_from("<Q", block(n), 48)[0]]
    while stack:
        level, recs = records(stack.pop())
        for ka, kl, va, vl in recs:
            if level:
                stack.append(struct.unpack_from("<Q", b, va)[0])
                continue
            oid, x = struct.unpack_from("<QQ", b, ka)
            flags, _, phys = struct.unpack_from("<IIQ", b, va)
            if x <= xid and not flags & 1 and found.get(oid, (-1, 0))[0] < x:
                found[oid] = (x, phys)
    return {oid: phys for oid, (x, phys) in found.items()}

container = omap(struct.unpack_from("<Q", sb, 160)[0])
volume = block(container[struct.unpack_from("<Q", sb, 184)[0]])
assert volume[32:36] == b"APSB" and not struct.unpack_from("<I", volume, 116)[0] & 0x40000000
objects = omap(struct.unpack_from("<Q", volume, 128)[0])

# The live tree's inodes (private id, data stream), names and extents (with
# the leaf and the address of each extent's value).
inodes, names, extents = {}, {}, {}
stack = [objects[struct.unpack_from("<Q", volume, 136)[0]]]
while stack:
    leaf = stack.pop()
    level, recs = records(leaf)
    for ka, kl, va, vl in recs:
        if level:
            stack.append(objects[struct.unpack_from("<Q", b, va)[0]])
            continue
        head = struct.unpack_from("<Q", b, ka)[0]
        kind, oid = head >> 60, head & (1 << 60) - 1
        if kind == 3:
            fields, at, stream = struct.unpack_from("<H", b, va + 92)[0], va + 96, None
            data = at + 4 * fields
            for i in range(fields):
                kind8, _, size = struct.unpack_from("<BBH", b, at + 4 * i)
                if kind8 == 8:
                    stream = struct.unpack_from("<QQ", b, data)
                data += (size + 7) // 8 * 8
            inodes[oid] = (struct.unpack_from("<Q", b, va + 8)[0], stream)
        elif kind == 9:
            length = struct.unpack_from("<H", b, ka + 8)[0] & 0x3FF
            names[bytes(b[ka + 12:ka + 12 + length]).rstrip(b"\0").decode()] = struct.unpack_from("<Q", b, va)[0]
        elif kind == 8:
            logical = struct.unpack_from("<Q", b, ka + 8)[0]
            length, phys = struct.unpack_from("<QQ", b, va)
            extents.setdefault(oid, []).append((logical, length & (1 << 56) - 1, phys, leaf, va))

sources = {}
for line in open(source_manifest).read().splitlines()[1:]:
    cols = line.split("\t")
    sources[cols[0]] = cols

def file_extents(name):
    private, stream = inodes[names[name]]
    return sorted(extents[private]), stream

def true_bytes(name, size):
    out = bytearray()
    for logical, length, phys, _, _ in file_extents(name)[0]:
        out += bytes(length) if phys == 0 else block_range(phys, length)
    return bytes(out[:size])

def block_range(phys, length):
    return bytes(b[phys * bs:phys * bs + length])

def lengthen(name, blocks):
    (logical, length, phys, leaf, va), *_ = file_extents(name)[0]
    assert logical == 0
    head = struct.unpack_from("<Q", b, va)[0]
    struct.pack_into("<Q", b, va, head & ~((1 << 56) - 1) | blocks * bs)
    seal(leaf)
    return length

# Read every file's true bytes before anything is forged.
rows, truth = [], {}
for path in sources:
    name = path.rsplit("/", 1)[-1]
    if sources[path][3] == "existing" and not path.endswith("/") and name in names and sources[path][1] != "0":
        truth[path] = true_bytes(name, int(sources[path][1]))
        # The committed copy has the film's blocks zero-filled.
        assert "film" in path or hashlib.sha256(truth[path]).hexdigest() == sources[path][2], path

def row(path, known, note):
    size = int(sources[path][1])
    rows.append((path, size, truth[path][:known] + bytes(size - min(known, size)), max(size - known, 0), note))

for i in range(5):
    path = "Video/miniature_%02d.jpg" % i
    first = lengthen(path.rsplit("/", 1)[-1], 8)
    row(path, first, "first extent 8 blocks, into the next extent")
first = lengthen("sparse diskimage.img", 8)
row("Data/sparse diskimage.img", first, "first extent 8 blocks, into the next extent")
for i in range(5, 10):
    path = "Video/miniature_%02d.jpg" % i
    lengthen(path.rsplit("/", 1)[-1], 1 << 20)
    row(path, 0, "first extent 2^20 blocks, past the container's %d" % count)
(_, stream) = file_extents("huskeseddel.txt")
assert stream[1] == bs
lengthen("huskeseddel.txt", 2)
row("Dokumenter/huskeseddel.txt", bs, "extent 2 blocks, its data stream's allocated size 1 block")
for path in ("Dokumenter/Kontrakter/lejekontrakt æøå.txt", "Billeder/Ferie 2022/Bornholm/Rønne havn.jpg"):
    row(path, len(truth[path]), "genuine")

# The large videos' blocks hold nothing the tests read.
for name in ("film i ét stykke.mp4", "optagelse_fragmenteret.mov"):
    for logical, length, phys, _, _ in file_extents(name)[0]:
        b[phys * bs:phys * bs + length] = bytes(length)
open(image, "r+b").write(b)
write_rows(manifest, rows)
EOF
}


# The images named on the command line, or all of them.
for name in "${@:-fat32_fragmented_cut ntfs_sparse_tail fat16_forged_sizes exfat_forged_sizes fat16_forged_deleted exfat_forged_crowd ntfs_forged_size fat32_no_room ntfs_forged_runs hfsplus_forged_extents exfat_forged_bitmap apfs_forged_extents}"; do
  for one in $name; do "$one"; done
done
