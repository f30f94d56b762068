#!/usr/bin/env bash
# fat32_deep_folders: a 40 MiB FAT32 volume made with mkfs.fat and mtools (no
# root needed) whose live folders nest 80 levels deep, L01/L02/.../L80, with
# one small file per level, fNN.txt in LNN, holding "niveau NN\n". Readers
# stop at level 63 to guard against loops in damaged directories; the levels
# below are live and must neither vanish without a word nor pass for deleted.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1
# Every time mkfs.fat and mtools write is 2024-03-14 11:01:08 UTC.
export SOURCE_DATE_EPOCH=1710414068 TZ=UTC

name=fat32_deep_folders
levels=80
out="$root/Tests/Fixtures/$name"
mkdir -p "$out"
img="$work/$name.img"
truncate -s 40M "$img"
mkfs.fat --invariant -F 32 -S 512 -s 1 -n DYBE -i 5A100042 "$img" >/dev/null

t=2024-03-14T11:01:08
path=""
{
  printf 'path\tsize\tsha256\tstatus\tmtime\tfragments\tnote\n'
  for i in $(seq -w 1 $levels); do
    path="${path}L$i/"
    mmd -i "$img" "::${path%/}"
    printf 'niveau %s\n' "$i" > "$work/f$i.txt"
    mcopy -i "$img" "$work/f$i.txt" "::${path}f$i.txt"
    printf '%s\t-\t-\texisting\t%s\t-\tlevel %s\n' "$path" "$t" "$i"
    printf '%sf%s.txt\t%s\t%s\texisting\t%s\t1\t-\n' "$path" "$i" "$(stat -c %s "$work/f$i.txt")" \
      "$(sha256sum "$work/f$i.txt" | cut -d' ' -f1)" "$t"
  done
} > "$out/$name.manifest.tsv"
# mtools reads the deepest file back whole.
mtype -i "$img" "::${path}f$levels.txt" | grep -qx "niveau $levels"
zstd -q -19 -f "$img" -o "$out/$name.img.zst"
