#!/usr/bin/env bash
# Builds a release binary and measures, on seeded code lists: whole-process wall time of
# checkdigit against a plain copy with cat, run in turn, on four shapes of 1 and 10 million
# lines (bench/paired.py); peak memory (/usr/bin/time); a 960 MB list under a 128 MiB
# address-space limit; a 4 GiB sparse file without a line feed; 1 against 10 million lines;
# two peers. Every answer is compared with that of an earlier build (REFERENCE, a commit).
# Usage: bash bench/run.sh [SCRATCH_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scratch=${1:-/tmp/checkdigit-bench}
reference=${REFERENCE:-6c1a180}  # checkdigit 1.0.0 as it landed, which held the list in memory

packages=(cmake g++ make libicu-dev libbenchmark-dev hyperfine python3-stdnum gawk time
  util-linux)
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
cmake --build build-bench -j >/dev/null
checkdigit=$root/build-bench/checkdigit
generate=$root/build-bench/bench/generate_codes
python=/usr/bin/python3  # Debian's, which has python3-stdnum

mkdir -p "$scratch/reference"
git archive "$reference" | tar -x -C "$scratch/reference"
cmake -S "$scratch/reference" -B "$scratch/reference/build" -DCMAKE_BUILD_TYPE=Release \
  -DCHECKDIGIT_TESTS=OFF >/dev/null
cmake --build "$scratch/reference/build" -j >/dev/null
earlier=$scratch/reference/build/checkdigit

cd "$scratch"
shapes=(upca upca-crlf short short-crlf)
list() { echo "$1-$2.txt"; }
for shape in "${shapes[@]}" mixed; do
  for lines in 1000000 10000000; do
    [ -s "$(list "$shape" "$lines")" ] || "$generate" "$shape" "$lines" >"$(list "$shape" "$lines")"
  done
done

# Runs checkdigit on list $2 with the program $1 and keeps its answer as $3.
answer() { printf '%s\n' "$2" | "$1" >/dev/null && mv answer.txt "$3"; }
for shape in "${shapes[@]}" mixed; do
  for lines in 1000000 10000000; do
    answer "$checkdigit" "$(list "$shape" "$lines")" new.txt
    answer "$earlier" "$(list "$shape" "$lines")" old.txt
    cmp new.txt old.txt
  done
done
rm -f new.txt old.txt
echo "answers identical to those of $reference on every list (5 shapes, 1 and 10 million lines)"

gawk_peer='{ s = 0; for (i = 1; i <= length($0); i++) s += substr($0, i, 1) * (i % 2 ? 3 : 1);
             print $0 (10 - s % 10) % 10 }'
small=$(list upca 1000000)
answer "$checkdigit" "$small" expected.txt
printf '%s\n' "$small" | "$python" "$root/bench/peer_stdnum.py" && cmp answer.txt expected.txt
gawk "$gawk_peer" "$small" >answer.txt && cmp answer.txt expected.txt
echo "python-stdnum and gawk give the same answers on $small"

# Wall time: each shape's checkdigit and cat in turn, run after run, so that both see the same
# machine; the ratio is the median of the runs' ratios.
: >memory.txt
for shape in "${shapes[@]}"; do
  for lines in 1000000 10000000; do
    file=$(list "$shape" "$lines")
    "$python" "$root/bench/paired.py" 31 "times-$shape-$lines.json" \
      "printf '$file\\n' | $checkdigit >/dev/null" "cat $file >answer.txt"
    /usr/bin/time -f "$shape $lines %M" -a -o memory.txt \
      sh -c "printf '$file\n' | $checkdigit >/dev/null"
  done
done
hyperfine --style basic --warmup 1 --runs 3 --export-json peers.json \
  "printf '$small\\n' | $checkdigit >/dev/null" \
  "printf '$small\\n' | $python $root/bench/peer_stdnum.py" \
  "gawk '$gawk_peer' $small >answer.txt" >/dev/null

# The worst shape for memory: empty lines only, whose answer is twice the list.
[ -s empty-lines.txt ] || head -c 100000000 /dev/zero | tr '\0' '\n' >empty-lines.txt
/usr/bin/time -f "empty-lines 100000000 %M" -a -o memory.txt \
  sh -c "printf 'empty-lines.txt\n' | $checkdigit >/dev/null"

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
"$python" "$root/bench/report.py" "$scratch" "${shapes[@]}"
echo
"$root/build-bench/bench/micro_benchmark" --benchmark_min_time=0.5 2>/dev/null | grep -E '^BM_'
