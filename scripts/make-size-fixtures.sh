#!/usr/bin/env bash
# Images whose files are larger than what the source holds of them, each in
# Tests/Fixtures/<name> (zstd-compressed, with a manifest of what a sound
# recovery gives). Needs root for the NTFS (ntfs-3g) and exFAT (kernel or
# exfat-fuse) mounts.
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

# The images named on the command line, or all of them.
for name in "${@:-fat32_fragmented_cut ntfs_sparse_tail fat16_forged_sizes exfat_forged_sizes fat16_forged_deleted exfat_forged_crowd ntfs_forged_size fat32_no_room}"; do
  for one in $name; do "$one"; done
done
