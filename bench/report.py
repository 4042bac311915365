"""Prints the benchmark table from hyperfine's JSON files and the peak memory figures."""
import json
import sys

out = sys.argv[1]
sizes = sys.argv[2:]
names = ["checkdigit", "cat", "python-stdnum", "gawk"]


def load(size):
    with open(f"{out}/times-{size}.json") as f:
        results = json.load(f)["results"]
    times = {name: r["median"] for name, r in zip(names, results)}
    memory = {}
    with open(f"{out}/memory-{size}.txt") as f:
        for row in f:
            name, kilobytes = row.split()
            memory[name] = int(kilobytes) * 1024
    with open(f"{out}/size-{size}.txt") as f:
        input_bytes = int(f.read())
    return times, memory, input_bytes


print(f"{'lines':>10} {'command':<14} {'median s':>9} {'peak MiB':>9} {'mem/input':>9}")
medians = {}
for size in sizes:
    times, memory, input_bytes = load(size)
    medians[size] = times
    for name in names:
        print(f"{size:>10} {name:<14} {times[name]:>9.3f} {memory[name] / 2**20:>9.1f}"
              f" {memory[name] / input_bytes:>9.2f}")
print()
for size in sizes:
    t = medians[size]
    print(f"{size:>10} lines: checkdigit/cat {t['checkdigit'] / t['cat']:.2f}"
          f"  python-stdnum/checkdigit {t['python-stdnum'] / t['checkdigit']:.1f}"
          f"  gawk/checkdigit {t['gawk'] / t['checkdigit']:.1f}")
if len(sizes) == 2:
    small, large = sizes
    ratio = medians[large]["checkdigit"] / medians[small]["checkdigit"]
    print(f"checkdigit {large} lines / {small} lines: {ratio:.2f}")
