#!/usr/bin/env bash
# Builds a release binary and measures whole-process wall time (hyperfine, medians) and peak
# memory (/usr/bin/time) of checkdigit, a plain copy with cat, and two peers, on 1 and 10
# million 11-digit codes. Usage: bash bench/run.sh [SCRATCH_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scratch=${1:-/tmp/checkdigit-bench}

packages=(cmake g++ make libicu-dev libbenchmark-dev hyperfine python3-stdnum gawk time)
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
python=/usr/bin/python3  # Debian's, which has python3-stdnum

mkdir -p "$scratch"
cd "$scratch"
sizes=(1000000 10000000)
for lines in "${sizes[@]}"; do
  [ -s "upca-$lines.txt" ] || "$root/build-bench/bench/generate_codes" upca "$lines" >"upca-$lines.txt"
done
"$root/build-bench/bench/generate_codes" mixed 1000000 >mixed-1000000.txt

gawk_peer='{ s = 0; for (i = 1; i <= length($0); i++) s += substr($0, i, 1) * (i % 2 ? 3 : 1);
             print $0 (10 - s % 10) % 10 }'

# The peers must give the same answer as checkdigit before their times mean anything.
printf 'upca-1000000.txt\n' | "$checkdigit" >/dev/null && mv answer.txt expected.txt
printf 'upca-1000000.txt\n' | "$python" "$root/bench/peer_stdnum.py" && cmp answer.txt expected.txt
gawk "$gawk_peer" upca-1000000.txt >answer.txt && cmp answer.txt expected.txt
echo "python-stdnum and gawk give answers identical to checkdigit's on the 1,000,000-line list"
printf 'mixed-1000000.txt\n' | "$checkdigit" >/dev/null
echo "mixed list (11, 7, 12 digits, empty lines, CRLF): $(wc -l <answer.txt) lines extended"

for lines in "${sizes[@]}"; do
  list=upca-$lines.txt
  stat -c %s "$list" >"size-$lines.txt"
  commands=(
    "printf '$list\\n' | $checkdigit >/dev/null"
    "cat $list >answer.txt"
    "printf '$list\\n' | $python $root/bench/peer_stdnum.py"
    "gawk '$gawk_peer' $list >answer.txt"
  )
  runs=10
  [ "$lines" -ge 10000000 ] && runs=5
  hyperfine --style basic --warmup 2 --runs "$runs" --export-json "times-$lines.json" \
    "${commands[0]}" "${commands[1]}" >/dev/null
  hyperfine --style basic --warmup 1 --runs 3 --export-json "peers-$lines.json" \
    "${commands[2]}" "${commands[3]}" >/dev/null
  "$python" - "times-$lines.json" "peers-$lines.json" <<'PY'
import json, sys
first, second = (json.load(open(name)) for name in sys.argv[1:])
first["results"] += second["results"]
json.dump(first, open(sys.argv[1], "w"))
PY
  : >"memory-$lines.txt"
  for i in 0 1 2 3; do
    name=$(echo checkdigit cat python-stdnum gawk | cut -d' ' -f$((i + 1)))
    /usr/bin/time -f "$name %M" -a -o "memory-$lines.txt" sh -c "${commands[$i]}"
  done
done

echo
echo "$(date -u +%Y-%m-%d), $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
"$python" "$root/bench/report.py" "$scratch" "${sizes[@]}"
echo
"$root/build-bench/bench/micro_benchmark" --benchmark_min_time=0.5 2>/dev/null | grep -E '^BM_'
