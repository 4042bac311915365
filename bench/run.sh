#!/usr/bin/env bash
# Builds a release binary and measures, on seeded code lists: whole-process wall time of
# checkdigit against a plain copy with cat and against two floors with no compute (bench/floor,
# the design's: the list read once while an answer of the same size is written beside the
# earlier one and exchanged into its place; bench/floor_two_reads, the earlier design's: the
# list read twice), on six shapes of 1 and 10 million lines (bench/rounds.py: the four in a
# shuffled order each round, each replacing the same earlier answer); peak memory
# (/usr/bin/time), on regular files and on a 200 MB list through a FIFO and through standard
# input; lists of 1, 1,000 and 100,000 lines, for the dynamic and the static build, against cat
# and bench/minimal; a 1.2 GB list read from a cold page cache, against cat and the
# REFERENCE build; a 960 MB list under a 128 MiB address-space limit; a 4 GiB sparse file
# without a line feed; two peers. Every answer is compared with that of an earlier build
# (REFERENCE, a commit). Usage: bash bench/run.sh [SCRATCH_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scratch=${1:-/tmp/checkdigit-bench}
reference=${REFERENCE:-aeb915d}  # the last commit of the two-pass design
rounds=${ROUNDS:-21}

# libxxhash-dev builds the reference, the two-pass design, which fingerprinted its chunks.
packages=(cmake g++ make libicu-dev libbenchmark-dev libxxhash-dev hyperfine python3-stdnum
  gawk time util-linux)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if ((${#missing[@]} > 0)); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -B build-bench -DCMAKE_BUILD_TYPE=Release -DCHECKDIGIT_TESTS=OFF \
  -DCHECKDIGIT_BENCHMARKS=ON >/dev/null
cmake --build build-bench -j"$(nproc)" >/dev/null
checkdigit=$root/build-bench/checkdigit
cmake -B build-bench-static -DCMAKE_BUILD_TYPE=Release -DCHECKDIGIT_TESTS=OFF \
  -DCHECKDIGIT_STATIC=ON >/dev/null
cmake --build build-bench-static -j"$(nproc)" --target checkdigit >/dev/null
static=$root/build-bench-static/checkdigit
minimal=$root/build-bench/bench/minimal
generate=$root/build-bench/bench/generate_codes
floor=$root/build-bench/bench/floor
floor_two_reads=$root/build-bench/bench/floor_two_reads
python=/usr/bin/python3  # Debian's, which has python3-stdnum

# Builds commit $1 in a directory of its own, so that no file of another commit is built with
# it, and prints the program's path.
build_commit() {
  local source=$scratch/reference-$1
  mkdir -p "$source"
  git archive "$1" | tar -x -C "$source"
  cmake -S "$source" -B "$source/build" -DCMAKE_BUILD_TYPE=Release -DCHECKDIGIT_TESTS=OFF >/dev/null
  cmake --build "$source/build" -j"$(nproc)" >/dev/null
  test -x "$source/build/checkdigit"
  echo "$source/build/checkdigit"
}
mkdir -p "$scratch"
reference_build=$(build_commit "$reference") || { echo "cannot build $reference" >&2; exit 1; }
# The last commit that did not sync its answer: what durability costs the program.
previous=${PREVIOUS:-6122881}
previous_build=$(build_commit "$previous") || { echo "cannot build $previous" >&2; exit 1; }

cd "$scratch"
shapes=(upca upca-crlf short short-crlf upca-space short-odd)
list() { echo "$1-$2.txt"; }
for shape in "${shapes[@]}" mixed; do
  for lines in 1000000 10000000; do
    [ -s "$(list "$shape" "$lines")" ] || "$generate" "$shape" "$lines" >"$(list "$shape" "$lines")"
  done
done
[ -s empty-lines.txt ] || head -c 100000000 /dev/zero | tr '\0' '\n' >empty-lines.txt
[ -s "$(list upca 100000000)" ] || "$generate" upca 100000000 >"$(list upca 100000000)"
sync

# Runs checkdigit on list $2 with the program $1 and keeps its answer as $3.
answer() { printf '%s\n' "$2" | "$1" >/dev/null && mv answer.txt "$3"; }
for file in $(for shape in "${shapes[@]}" mixed; do list "$shape" 1000000; list "$shape" 10000000; done) \
  empty-lines.txt; do
  answer "$checkdigit" "$file" new.txt
  answer "$reference_build" "$file" old.txt
  cmp new.txt old.txt
done
rm -f new.txt old.txt
echo "answers identical to those of $reference on every list (7 shapes, 1 and 10 million lines, and 100 million empty lines)"

gawk_peer='{ s = 0; for (i = 1; i <= length($0); i++) s += substr($0, i, 1) * (i % 2 ? 3 : 1);
             print $0 (10 - s % 10) % 10 }'
small=$(list upca 1000000)
answer "$checkdigit" "$small" expected.txt
printf '%s\n' "$small" | "$python" "$root/bench/peer_stdnum.py" && cmp answer.txt expected.txt
gawk "$gawk_peer" "$small" >answer.txt && cmp answer.txt expected.txt
echo "python-stdnum and gawk give the same answers on $small"

# Wall time: checkdigit, cat and both floors once a round in a shuffled order, each replacing the
# same earlier answer, written and synced beforehand and not timed: what freeing an earlier
# answer costs depends on how it was written, so no command may inherit another's.
: >memory.txt
for shape in "${shapes[@]}"; do
  for lines in 1000000 10000000; do
    file=$(list "$shape" "$lines")
    answer "$checkdigit" "$file" earlier-answer.txt
    # The name comes from a file, as the floors' come as arguments: a pipe would time a fork of
    # the shell too.
    printf '%s\n' "$file" >name.txt
    bytes=$(stat -c %s earlier-answer.txt)
    "$python" "$root/bench/rounds.py" "$rounds" "times-$shape-$lines.json" \
      --before "cp earlier-answer.txt answer.txt && sync" \
      "checkdigit=$checkdigit <name.txt >/dev/null" "previous=$previous_build <name.txt >/dev/null" \
      "cat=cat $file >answer.txt" "floor=$floor $file $bytes" \
      "durable=$floor $file $bytes durable" "floor2=$floor_two_reads $file $bytes"
    /usr/bin/time -f "$shape $lines %M" -a -o memory.txt \
      sh -c "printf '$file\n' | $checkdigit >/dev/null"
  done
done
# Small lists, where starting the process is most of the run: the dynamic and the static build
# against cat and bench/minimal, a static C program making the same opens, reads and writes,
# each replacing the same earlier answer of a small list, in shuffled rounds.
for lines in 1 1000 100000; do
  "$generate" upca "$lines" >"small-$lines.txt"
  printf 'small-%s.txt\n' "$lines" >name.txt
  "$checkdigit" <name.txt >/dev/null && cp answer.txt earlier-answer.txt
  for program in "$static" "$minimal"; do
    "$program" <name.txt >/dev/null && cmp answer.txt earlier-answer.txt
  done
  "$python" "$root/bench/rounds.py" "$rounds" "times-small-$lines.json" \
    --before "cp earlier-answer.txt answer.txt" \
    "checkdigit=$checkdigit <name.txt >/dev/null" "static=$static <name.txt >/dev/null" \
    "cat=cat small-$lines.txt >answer.txt" "minimal=$minimal <name.txt >/dev/null" \
    "durable=$minimal durable <name.txt >/dev/null"
done
/usr/bin/time -f "empty-lines 100000000 %M" -a -o memory.txt \
  sh -c "printf 'empty-lines.txt\n' | $checkdigit >/dev/null"

# Peak memory on lists that cannot be read twice: 200 MB through a FIFO, and through standard
# input after the name line; each answer checked against that of the same list as a file.
middle=$(list upca 16666667)
[ -s "$middle" ] || "$generate" upca 16666667 >"$middle"
answer "$checkdigit" "$middle" expected.txt
rm -f fifo
mkfifo fifo
cat "$middle" >fifo &
feeder=$!
printf 'fifo\n' >name.txt
# A run that fails before it opens the FIFO would leave the writer waiting for a reader forever.
/usr/bin/time -f "fifo 16666667 %M" -a -o memory.txt "$checkdigit" <name.txt >/dev/null ||
  { kill "$feeder" 2>/dev/null; exit 1; }
wait "$feeder"
cmp answer.txt expected.txt
/usr/bin/time -f "stdin 16666667 %M" -a -o memory.txt \
  sh -c "{ printf '/dev/stdin\n'; cat $middle; } | $checkdigit >/dev/null"
cmp answer.txt expected.txt
rm -f fifo expected.txt
hyperfine --style basic --warmup 1 --runs 3 --export-json peers.json \
  "printf '$small\\n' | $checkdigit >/dev/null" \
  "printf '$small\\n' | $python $root/bench/peer_stdnum.py" \
  "gawk '$gawk_peer' $small >answer.txt" >/dev/null

# The ways a run meets the machine beyond a quiet one, on 10 million 11-digit codes and on
# lists of 0 to 20 digits: the list through a pipe, against `cat | cat`; runs repeated in one
# directory, each replacing the answer the run before it just wrote, without a sync between;
# and the same rounds with a busy loop on every CPU, started here and ended after.
for shape in upca short; do
  file=$(list "$shape" 10000000)
  printf '%s\n' "$file" >name.txt
  answer "$checkdigit" "$file" earlier-answer.txt
  bytes=$(stat -c %s earlier-answer.txt)
  "$python" "$root/bench/rounds.py" "$rounds" "times-pipe-$shape.json" \
    "checkdigit={ printf '/dev/stdin\\n'; cat $file; } | $checkdigit >/dev/null" \
    "catcat=cat $file | cat >answer.txt"
  "$python" "$root/bench/rounds.py" "$rounds" "times-repeated-$shape.json" \
    "checkdigit=$checkdigit <name.txt >/dev/null" "floor=$floor $file $bytes" \
    "durable=$floor $file $bytes durable"
  busy=()
  for _ in $(seq "$(nproc)"); do
    sh -c 'while :; do :; done' &
    busy+=($!)
  done
  "$python" "$root/bench/rounds.py" "$rounds" "times-load-$shape.json" \
    --before "cp earlier-answer.txt answer.txt && sync" \
    "checkdigit=$checkdigit <name.txt >/dev/null" "floor=$floor $file $bytes" \
    "durable=$floor $file $bytes durable"
  kill "${busy[@]}"
  wait "${busy[@]}" 2>/dev/null || true
done

# 100 million lines against 10 million, warm and cold: a run should take no more than 11 times
# as long on ten times the list. Each round runs both sizes, each in a directory of its own
# replacing its own earlier answer, so that the ratio is taken within a round. Cold, both lists
# are dropped from the cache before every command.
big=$(list upca 100000000)
small=$(list upca 10000000)
mkdir -p big small
answer "$checkdigit" "$big" earlier-big.txt
answer "$checkdigit" "$small" earlier-small.txt
printf '%s\n' "$PWD/$big" >name-big.txt
printf '%s\n' "$PWD/$small" >name-small.txt
scaled=()
for size in big small; do
  listed=$big
  [[ $size == small ]] && listed=$small
  scaled+=("checkdigit-$size=cd $size && $checkdigit <../name-$size.txt >/dev/null"
    "durable-$size=cd $size && $floor ../$listed $(stat -c %s "earlier-$size.txt") durable")
done
# $1 is the command's name, which ends in its size.
earlier='cp "earlier-${1##*-}.txt" "${1##*-}/answer.txt" && sync'
"$python" "$root/bench/rounds.py" "$rounds" times-scale-warm.json --before "$earlier" "${scaled[@]}"
"$python" "$root/bench/rounds.py" "$rounds" times-scale-cold.json --evict "$big" --evict "$small" \
  --before "$earlier" "${scaled[@]}"
rm -rf big small earlier-small.txt

# 1.2 GB from a cold page cache: the list is dropped from the cache before every command. The
# reference build reads it twice, the second time from the cache the first reading filled.
answer "$checkdigit" "$big" earlier-answer.txt
printf '%s\n' "$big" >name.txt
"$python" "$root/bench/rounds.py" 5 times-cold.json --evict "$big" \
  --before "cp earlier-answer.txt answer.txt && sync" \
  "checkdigit=$checkdigit <name.txt >/dev/null" "reference=$reference_build <name.txt >/dev/null" \
  "cat=cat $big >answer.txt"
"$python" - "$big" <<'PY'
import os, sys
with open(sys.argv[1], "rb") as f:
    os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
PY
echo "after eviction, fincore: $(fincore --noheadings --output PAGES "$big") pages of $big in the page cache"
rm -f earlier-answer.txt earlier-big.txt

# A list larger than the address space allowed, and a huge file without a line feed.
[ -s "$(list upca 80000000)" ] || "$generate" upca 80000000 >"$(list upca 80000000)"
/usr/bin/time -f "%e %M" -o big.txt prlimit --as=$((128 << 20)) \
  sh -c "printf '$(list upca 80000000)\n' | $checkdigit >/dev/null"
echo "960 MB list within a 128 MiB address space: $(wc -c <answer.txt) bytes of answer," \
  "$(tail -1 big.txt | cut -d' ' -f1) s, peak $(tail -1 big.txt | cut -d' ' -f2) KiB"
rm -f answer.txt sparse.txt
truncate -s 4G sparse.txt
/usr/bin/time -f "%e %M" -o sparse-time.txt \
  sh -c "printf 'sparse.txt\n' | $checkdigit >/dev/null 2>sparse-error.txt" || true
# time(1) writes a line of its own before its figures when the command fails.
echo "4 GiB sparse file: $(tail -1 sparse-time.txt | cut -d' ' -f1) s," \
  "peak $(tail -1 sparse-time.txt | cut -d' ' -f2) KiB, \"$(cut -d' ' -f3- sparse-error.txt)\""
rm -f sparse.txt

echo
echo "$(date -u +%Y-%m-%d), $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
REFERENCE=$reference PREVIOUS=$previous "$python" "$root/bench/report.py" "$scratch" "${shapes[@]}"
echo
"$root/build-bench/bench/micro_benchmark" --benchmark_min_time=0.5 2>/dev/null | grep -E '^BM_'
