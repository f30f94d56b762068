#!/usr/bin/env bash
# exfat_deep_folders: an 8 MiB exFAT volume made with mkfs.exfat and written
# through exfat-fuse (needs root for the loop device and the mount) whose live
# folders nest 80 levels deep, L01/L02/.../L80, with one small file per level,
# fNN.txt in LNN, holding "niveau NN\n". Every level is live and must be read,
# or the folder where a reader stops must say so.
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
export TZ=UTC

name=exfat_deep_folders
levels=80
t=2024-03-14T11:01:08
out="$root/Tests/Fixtures/$name"
mkdir -p "$out"
img="$work/$name.img"
truncate -s 8M "$img"
mkfs.exfat -c 4096 -L DYBE "$img" >/dev/null
loop=$(losetup --find --show "$img")
mount.exfat-fuse "$loop" "$mnt" >/dev/null

path=""
{
  printf 'path\tsize\tsha256\tstatus\tmtime\tfragments\tnote\n'
  for i in $(seq -w 1 $levels); do
    path="${path}L$i/"
    mkdir "$mnt/${path%/}"
    printf 'niveau %s\n' "$i" > "$work/f$i.txt"
    cp "$work/f$i.txt" "$mnt/${path}f$i.txt"
    printf '%s\t-\t-\texisting\t%s\t-\tlevel %s\n' "$path" "$t" "$i"
    printf '%sf%s.txt\t%s\t%s\texisting\t%s\t1\t-\n' "$path" "$i" "$(stat -c %s "$work/f$i.txt")" \
      "$(sha256sum "$work/f$i.txt" | cut -d' ' -f1)" "$t"
  done
} > "$out/$name.manifest.tsv"
# The times, deepest first, so that no later write changes a folder's.
find "$mnt" -mindepth 1 -depth -exec touch -d "$t" {} +
grep -qx "niveau $levels" "$mnt/${path}f$levels.txt"
umount "$mnt"
losetup -d "$loop"
loop=
zstd -q -19 -f "$img" -o "$out/$name.img.zst"
