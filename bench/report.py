"""Prints the benchmark table from rounds.py's and hyperfine's JSON files and the peak memory
figures."""
import json
import sys

out = sys.argv[1]
shapes = sys.argv[2:]
sizes = [1000000, 10000000]


def load(name):
    with open(f"{out}/{name}.json") as f:
        return json.load(f)


def ratio(times, pair):
    r = times["ratios"][pair]
    return f"{r['median']:.2f} ({r['min']:.2f}-{r['max']:.2f})"


memory = {}
with open(f"{out}/memory.txt") as f:
    for row in f:
        shape, lines, kilobytes = row.split()
        memory[(shape, int(lines))] = int(kilobytes)

rounds = load(f"times-{shapes[0]}-{sizes[0]}")["rounds"]
print(f"medians of {rounds} rounds; ratios are the median (and range) of the rounds' ratios")
print(f"{'shape':<11} {'lines':>9} {'checkdigit':>10} {'cat':>6} {'floor':>6} "
      f"{'x floor':>17} {'x cat':>17} {'peak KiB':>9}")
for shape in shapes:
    for lines in sizes:
        times = load(f"times-{shape}-{lines}")
        m = times["medians"]
        print(f"{shape:<11} {lines:>9} {m['checkdigit'] * 1e3:>7.1f} ms {m['cat'] * 1e3:>6.1f}"
              f" {m['floor'] * 1e3:>6.1f} {ratio(times, 'checkdigit/floor'):>17}"
              f" {ratio(times, 'checkdigit/cat'):>17} {memory[(shape, lines)]:>9}")
for (shape, lines), kilobytes in memory.items():
    if shape not in shapes:
        print(f"{shape:<11} {lines:>9} {'':>61} {kilobytes:>9}")
print()
for shape in shapes:
    small, large = (load(f"times-{shape}-{lines}")["medians"]["checkdigit"] for lines in sizes)
    print(f"{shape}: 10 million lines take {large / small:.2f} times as long as 1 million")
one = load("times-one-line")
print(f"one line: checkdigit {one['medians']['checkdigit'] * 1e3:.2f} ms, cat"
      f" {one['medians']['cat'] * 1e3:.2f} ms, x cat {ratio(one, 'checkdigit/cat')}")
cold = load("times-cold")
print(f"1.2 GB from a cold cache ({cold['rounds']} rounds): checkdigit"
      f" {cold['medians']['checkdigit']:.2f} s, cat {cold['medians']['cat']:.2f} s,"
      f" x cat {ratio(cold, 'checkdigit/cat')}")
with open(f"{out}/peers.json") as f:
    ours, stdnum, gawk = (r["median"] for r in json.load(f)["results"])
print(f"1 million 11-digit lines: checkdigit {ours:.4f} s, python-stdnum {stdnum:.2f} s"
      f" ({stdnum / ours:.0f} times as long), gawk {gawk:.2f} s ({gawk / ours:.0f} times)")
