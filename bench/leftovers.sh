#!/usr/bin/env bash
# Measures how often a power cut soon after checkdigit's exit 0 leaves the earlier answer on
# disk under .answer.txt.*: the directory is synced after the exchange and again after the
# earlier answer's removal, so the answer is none; a build that did not sync the removal left
# one in every cut up to 1 s (ext4, commit=1), 3 s (ext4) and 10 s (xfs). For each file system (ext4 mounted with
# commit=1, ext4 and xfs mounted by default) on a sparse 512 MiB loop image, and for each moment
# of 0, 1, 3, 6 and 10 s after exit 0, ROUNDS times: a synced 13 MB earlier answer, one run over
# a list of 1,000,000 codes, the sleep, a cut with xfs_io's shutdown (the log not flushed), then
# unmount and mount again, which replays the journal as a boot would. It counts the images left
# with a .answer.txt.* entry, and those whose answer.txt is not the new answer (must be 0).
# A sync(2) by any other process commits every journal and hides leftovers, so a round in which
# an idle canary ext4 (commit=300) saw a commit is not counted but run again, 3*ROUNDS tries
# at most a cell; a cell shows leftovers/rounds counted.
# Usage (as root): bash bench/leftovers.sh CHECKDIGIT_BINARY [ROUNDS]
set -euo pipefail
[[ $# -ge 1 ]] || { echo "usage: bash $0 CHECKDIGIT_BINARY [ROUNDS]" >&2; exit 2; }
# The mounts live in a private mount namespace, so that they go with it whatever ends the run.
if [[ -z ${LEFTOVERS_IN_NAMESPACE:-} ]]; then
  LEFTOVERS_IN_NAMESPACE=1 exec unshare --mount --propagation private bash "$0" "$@"
fi
binary=$(realpath "$1")
rounds=${2:-15}
moments=(0 1 3 6 10)
for tool in mkfs.ext4 mkfs.xfs xfs_io; do
  command -v "$tool" >/dev/null || { echo "needs $tool: apt-get install -y xfsprogs e2fsprogs" >&2; exit 2; }
done

scratch=$(mktemp -d)
trap 'for m in "$scratch"/mnt-*; do umount -q "$m" 2>/dev/null || true; done; rm -rf "$scratch"' EXIT
# ext4's inode tables are zeroed at mkfs, so that no background zeroing writes during the rounds.
ext4="mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0"

# The earlier answer differs in every digit from the new one, so that cmp tells them apart.
kept_answer() {
  local dir=$scratch/clean
  mkdir -p "$dir"
  seq 10000000000 10001000000 | head -n 1000000 >"$dir/codes.txt"
  (cd "$dir" && printf 'codes.txt\n' | "$binary" >/dev/null)
  mv "$dir/answer.txt" "$scratch/new.txt"
  tr 0-9 a-j <"$scratch/new.txt" >"$scratch/earlier.txt"
  cp "$dir/codes.txt" "$scratch/codes.txt"
  rm -rf "$dir"
}

canary=$scratch/mnt-canary
start_canary() {
  truncate -s 64M "$scratch/canary.img"
  $ext4 "$scratch/canary.img"
  mkdir -p "$canary"
  mount -o loop,commit=300 "$scratch/canary.img" "$canary"
  canary_info=/proc/fs/jbd2/$(basename "$(findmnt -no SOURCE "$canary")")-8/info
}
# The number of journal commits the canary has made: only a sync(2) makes one within 300 s.
canary_commits() { local n _; read -r n _ <"$canary_info"; echo "$n"; }

# A process of the run that frees the earlier answer may still hold the mount for a moment.
unmount() {
  local tries
  for ((tries = 0; tries < 100; tries++)); do
    umount "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "could not unmount $1" >&2
  return 1
}

# measure NAME MKFS_COMMAND MOUNT_OPTIONS: prints one row of the table.
measure() {
  local name=$1 mkfs=$2 options=$3
  local image=$scratch/$name.img mnt=$scratch/mnt-$name
  truncate -s 512M "$image"
  $mkfs "$image"
  mkdir -p "$mnt"
  mount -o "loop$options" "$image" "$mnt"
  cp "$scratch/codes.txt" "$mnt/codes.txt"
  sync -f "$mnt"
  local row wrong=0 disturbed=0 moment tries counted leftovers before quiet
  row=$(printf '%-14s' "$name")
  for moment in "${moments[@]}"; do
    leftovers=0 counted=0
    for ((tries = 0; counted < rounds && tries < 3 * rounds; tries++)); do
      cp "$scratch/earlier.txt" "$mnt/answer.txt"
      sync -f "$mnt"  # syncfs: the file and the directory entry both, and no other file system
      before=$(canary_commits)
      touch "$canary/dirty"  # from here on any sync(2) makes the canary commit
      if ! (cd "$mnt" && printf 'codes.txt\n' | "$binary" >/dev/null); then
        echo "$name: checkdigit did not exit 0" >&2
        exit 1
      fi
      sleep "$moment"
      xfs_io -x -c shutdown "$mnt"
      quiet=$([[ $(canary_commits) == "$before" ]] && echo 1 || echo 0)
      unmount "$mnt"
      mount -o "loop$options" "$image" "$mnt"
      if ((quiet)); then
        counted=$((counted + 1))
        if compgen -G "$mnt/.answer.txt.*" >/dev/null; then leftovers=$((leftovers + 1)); fi
      else
        disturbed=$((disturbed + 1))
      fi
      cmp -s "$mnt/answer.txt" "$scratch/new.txt" || wrong=$((wrong + 1))
      rm -f "$mnt"/.answer.txt.*
    done
    row+=$(printf ' %7s' "$leftovers/$counted")
  done
  printf '%s %9d %10d\n' "$row" "$wrong" "$disturbed"
  unmount "$mnt"
  rm -f "$image"
}

kept_answer
start_canary
echo "images with a leftover .answer.txt.* after a power cut N s after exit 0, of the rounds counted"
printf '%-14s' "file system"
for moment in "${moments[@]}"; do printf ' %7s' "${moment}s"; done
printf ' %9s %10s\n' "not new" "disturbed"
start=$SECONDS
measure ext4-commit=1 "$ext4" ",commit=1"
measure ext4 "$ext4" ""
measure xfs "mkfs.xfs -q -f" ""
echo "wall time: $((SECONDS - start)) s"
