#!/usr/bin/env bash
# FAT test images made with mkfs.fat and mtools (no root needed):
# fat16_moved_folder, a 4 MiB FAT16 volume in which the folder test/1/11,
#   holding files and a subfolder, was moved to test/2/11 with mmove. The move
#   leaves a deleted entry in test/1 that still points at the folder's first
#   cluster, now held by the live test/2/11. The manifest lists what mdir and
#   The Sleuth Kit's fls show: everything under test/2/11 is live; the deleted
#   entry is an empty deleted folder.
# fat16_empty_crowd, a 16 MiB FAT16 volume (2 KiB clusters) of 14,994 files,
#   nearly all of them empty, as a photo library's or a program's folders
#   leave them: MAPPE01/ ... MAPPE10/ each with 1,499 empty files
#   TOM00001.TXT ... and, in the root, four files that are not empty
#   (laesmig.txt of 26 bytes, notat.txt of 3,000, tabel.csv of 20,000 and
#   billede.bin of 100,000 bytes). A destination of 1 MiB holds every file
#   and the report of a recovery of it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1
# Every time mkfs.fat and mtools write is 2024-03-14 11:01:08 UTC.
export SOURCE_DATE_EPOCH=1710414068 TZ=UTC

name=fat16_moved_folder
out="$root/Tests/Fixtures/$name"
mkdir -p "$out"
img="$work/$name.img"
truncate -s 4M "$img"
mkfs.fat --invariant -F 16 -s 1 -n FLYTTET -i 5A100017 "$img" >/dev/null

printf 'hej\n' > "$work/1.txt"
printf 'Indholdet af en flyttet mappe bliver liggende.\n' > "$work/noter.txt"
head -c 3000 /dev/zero | tr '\0' 'x' > "$work/stor.txt"
mmd -i "$img" ::test ::test/1 ::test/2 ::test/1/11 ::test/1/11/under
mcopy -i "$img" "$work/1.txt" ::test/1/11/1.txt
mcopy -i "$img" "$work/noter.txt" ::test/1/11/noter.txt
mcopy -i "$img" "$work/stor.txt" ::test/1/11/under/stor.txt
mmove -i "$img" ::test/1/11 ::test/2/11

sha() { sha256sum "$1" | cut -d' ' -f1; }
size() { stat -c %s "$1"; }
t=2024-03-14T11:01:08
{
  printf 'path\tsize\tsha256\tstatus\tmtime\tfragments\tnote\n'
  printf 'test/\t-\t-\texisting\t%s\t-\tdirectory\n' "$t"
  printf 'test/1/\t-\t-\texisting\t%s\t-\tdirectory\n' "$t"
  printf 'test/2/\t-\t-\texisting\t%s\t-\tdirectory\n' "$t"
  printf 'test/1/11/\t-\t-\tdeleted\t%s\t-\tthe entry mmove left behind; its cluster is test/2/11'"'"'s\n' "$t"
  printf 'test/2/11/\t-\t-\texisting\t%s\t-\tmoved folder\n' "$t"
  printf 'test/2/11/under/\t-\t-\texisting\t%s\t-\tdirectory\n' "$t"
  printf 'test/2/11/1.txt\t%s\t%s\texisting\t%s\t1\tmoved with its folder\n' "$(size "$work/1.txt")" "$(sha "$work/1.txt")" "$t"
  printf 'test/2/11/noter.txt\t%s\t%s\texisting\t%s\t1\tmoved with its folder\n' \
    "$(size "$work/noter.txt")" "$(sha "$work/noter.txt")" "$t"
  printf 'test/2/11/under/stor.txt\t%s\t%s\texisting\t%s\t1\tmoved with its folder\n' \
    "$(size "$work/stor.txt")" "$(sha "$work/stor.txt")" "$t"
} > "$out/$name.manifest.tsv"
zstd -q -19 -f "$img" -o "$out/$name.img.zst"

out="$root/Tests/Fixtures/fat16_empty_crowd"
mkdir -p "$out"
img="$work/fat16_empty_crowd.img"
mkfs.fat --invariant -F 16 -s 4 -n MANGE -i 5A100062 -C "$img" 16384 >/dev/null
tree="$work/tree"
mkdir -p "$tree"
for m in $(seq -w 1 10); do
  mkdir "$tree/MAPPE$m"
  (cd "$tree/MAPPE$m" && for i in $(seq -w 1 1499); do : > "TOM0$i.TXT"; done)
done
printf 'Laes mig: gendan det hele\n' > "$tree/laesmig.txt"
head -c 3000 /dev/zero | tr '\0' 'n' > "$tree/notat.txt"
python3 -c "import sys; sys.stdout.buffer.write(b''.join(b'%05d;%s\n' % (i, b'x' * 13) for i in range(1000)))" > "$tree/tabel.csv"
python3 -c "import sys; sys.stdout.buffer.write(bytes(i * 7 % 251 for i in range(100000)))" > "$tree/billede.bin"
mcopy -s -i "$img" "$tree"/* ::/
{
  printf 'path\tsize\tsha256\tstatus\tmtime\tfragments\tnote\n'
  for f in laesmig.txt notat.txt tabel.csv billede.bin; do
    printf '%s\t%s\t%s\texisting\t-\t1\tnot empty\n' "$f" "$(stat -c %s "$tree/$f")" "$(sha "$tree/$f")"
  done
  empty=$(sha /dev/null)
  for m in $(seq -w 1 10); do
    printf 'MAPPE%s/\t-\t-\texisting\t-\t-\tdirectory\n' "$m"
    for i in $(seq -w 1 1499); do printf 'MAPPE%s/TOM0%s.TXT\t0\t%s\texisting\t-\t0\tempty\n' "$m" "$i" "$empty"; done
  done
} > "$out/fat16_empty_crowd.manifest.tsv"
zstd -q -19 -f "$img" -o "$out/fat16_empty_crowd.img.zst"
