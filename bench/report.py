"""Prints the benchmark table from hyperfine's JSON files and the peak memory figures."""
import json
import sys

out = sys.argv[1]
shapes = sys.argv[2:]
sizes = [1000000, 10000000]


def paired(name):
    with open(f"{out}/{name}.json") as f:
        return json.load(f)


def medians(name):
    with open(f"{out}/{name}.json") as f:
        return [r["median"] for r in json.load(f)["results"]]


memory = {}
with open(f"{out}/memory.txt") as f:
    for row in f:
        shape, lines, kilobytes = row.split()
        memory[(shape, int(lines))] = int(kilobytes)

print("medians of 31 runs each, taken in turn; x cat is the median of the runs' ratios")
print(f"{'shape':<11} {'lines':>9} {'checkdigit s':>12} {'cat s':>7} {'x cat':>6} {'peak KiB':>9}")
for shape in shapes:
    for lines in sizes:
        times = paired(f"times-{shape}-{lines}")
        ours, cat = times["medians"]
        print(f"{shape:<11} {lines:>9} {ours:>12.4f} {cat:>7.4f} {times['ratio']:>6.2f}"
              f" {memory[(shape, lines)]:>9}")
for (shape, lines), kilobytes in memory.items():
    if shape not in shapes:
        print(f"{shape:<11} {lines:>9} {'':>12} {'':>7} {'':>6} {kilobytes:>9}")
print()
for shape in shapes:
    small, large = (paired(f"times-{shape}-{lines}")["medians"][0] for lines in sizes)
    print(f"{shape}: 10 million lines take {large / small:.2f} times as long as 1 million")
ours, stdnum, gawk = medians("peers")
print(f"1 million 11-digit lines: checkdigit {ours:.4f} s, python-stdnum {stdnum:.2f} s"
      f" ({stdnum / ours:.0f} times as long), gawk {gawk:.2f} s ({gawk / ours:.0f} times)")
