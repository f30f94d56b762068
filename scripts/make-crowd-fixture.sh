#!/usr/bin/env bash
# fat16_empty_crowd in Tests/Fixtures (zstd-compressed, with a manifest): a
# 16 MiB FAT16 volume (mkfs.fat, 2 KiB clusters, written with mtools) of
# 14,994 files, nearly all of them empty, as a photo library's or a program's
# folders leave them: MAPPE01/ ... MAPPE10/ each with 1,499 empty files
# TOM00001.TXT ... and, in the root, four files that are not empty
# (laesmig.txt of 26 bytes, notat.txt of 3,000, tabel.csv of 20,000 and
# billede.bin of 100,000 bytes). A destination of 1 MiB holds every file
# and the report of a recovery of it. Needs no root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1
export SOURCE_DATE_EPOCH=1710414068 TZ=UTC
out="$root/Tests/Fixtures/fat16_empty_crowd"
mkdir -p "$out"
img="$work/fat16_empty_crowd.img"
sha() { sha256sum "$1" | cut -d' ' -f1; }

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
