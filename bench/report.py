"""Prints the benchmark table from rounds.py's and hyperfine's JSON files and the peak memory
figures. x floor is against bench/floor (the list read once), x durable against the same floor
saving durably (bench/floor ... durable), x floor2 against bench/floor_two_reads (read twice);
REFERENCE in the environment names the reference build, PREVIOUS the build durability is
measured against."""
import json
import os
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
print(f"{'shape':<11} {'lines':>9} {'checkdigit':>10} {'cat':>6} {'floor':>6} {'durable':>7}"
      f" {'floor2':>6} {'x durable':>17} {'x floor':>17} {'x floor2':>17} {'x cat':>17}"
      f" {'peak KiB':>9}")
for shape in shapes:
    for lines in sizes:
        times = load(f"times-{shape}-{lines}")
        m = times["medians"]
        print(f"{shape:<11} {lines:>9} {m['checkdigit'] * 1e3:>7.1f} ms {m['cat'] * 1e3:>6.1f}"
              f" {m['floor'] * 1e3:>6.1f} {m['durable'] * 1e3:>7.1f} {m['floor2'] * 1e3:>6.1f}"
              f" {ratio(times, 'checkdigit/durable'):>17} {ratio(times, 'checkdigit/floor'):>17}"
              f" {ratio(times, 'checkdigit/floor2'):>17} {ratio(times, 'checkdigit/cat'):>17}"
              f" {memory[(shape, lines)]:>9}")
print()
print("CPU time (user and system, the command's and its children's): medians, and the median")
print("(and range) of the rounds' ratios")
print(f"{'shape':<11} {'lines':>9} {'checkdigit':>10} {'floor':>6} {'durable':>7}"
      f" {'x durable':>17} {'x floor':>17}")
for shape in shapes:
    times = load(f"times-{shape}-{sizes[1]}")
    m = times["cpu_medians"]
    r = times["cpu_ratios"]
    fmt = lambda pair: f"{r[pair]['median']:.2f} ({r[pair]['min']:.2f}-{r[pair]['max']:.2f})"
    print(f"{shape:<11} {sizes[1]:>9} {m['checkdigit'] * 1e3:>7.1f} ms {m['floor'] * 1e3:>6.1f}"
          f" {m['durable'] * 1e3:>7.1f} {fmt('checkdigit/durable'):>17}"
          f" {fmt('checkdigit/floor'):>17}")
print()
print("10 million lines beyond a quiet machine: wall and CPU time, medians of the rounds' ratios")
for shape in ("upca", "short"):
    pipe = load(f"times-pipe-{shape}")
    repeated = load(f"times-repeated-{shape}")
    loaded = load(f"times-load-{shape}")
    print(f"{shape}: through a pipe x cat | cat: wall {ratio(pipe, 'checkdigit/catcat')},"
          f" CPU {pipe['cpu_ratios']['checkdigit/catcat']['median']:.2f}")
    print(f"{shape}: repeated, each run replacing the last one's answer: x durable"
          f" {ratio(repeated, 'checkdigit/durable')}, x floor {ratio(repeated, 'checkdigit/floor')}")
    print(f"{shape}: a busy loop on every CPU: x durable {ratio(loaded, 'checkdigit/durable')},"
          f" x floor {ratio(loaded, 'checkdigit/floor')}")
for cache in ("warm", "cold"):
    scale = load(f"times-scale-{cache}")
    m = scale["medians"]
    print(f"100 million lines x 10 million, {cache} ({scale['rounds']} rounds): checkdigit"
          f" {ratio(scale, 'checkdigit-big/checkdigit-small')}, the durable floor"
          f" {ratio(scale, 'durable-big/durable-small')}; medians: checkdigit"
          f" {m['checkdigit-big']:.3f} s and {m['checkdigit-small']:.3f} s, the durable floor"
          f" {m['durable-big']:.3f} s and {m['durable-small']:.3f} s")
print()
previous = os.environ.get("PREVIOUS", "the previous build")
print(f"what saving durably costs: checkdigit x {previous} (which does not sync) against the"
      f" durable floor x the plain floor; the first should be at most 1.05 times the second")
print(f"{'shape':<11} {'lines':>9} {'checkdigit x ' + previous:>25} {'durable x floor':>17}"
      f" {'quotient':>9}")
for shape in shapes:
    times = load(f"times-{shape}-{sizes[1]}")
    ours = times["ratios"]["checkdigit/previous"]["median"]
    floors = times["ratios"]["durable/floor"]["median"]
    print(f"{shape:<11} {sizes[1]:>9} {ratio(times, 'checkdigit/previous'):>25}"
          f" {ratio(times, 'durable/floor'):>17} {ours / floors:>9.2f}")
# The lists that cannot be read twice have lines of their own below.
unread = {"fifo": "through a FIFO", "stdin": "through standard input after the name"}
for (shape, lines), kilobytes in memory.items():
    if shape not in shapes and shape not in unread:
        print(f"{shape:<11} {lines:>9} {'':>86} {kilobytes:>9}")
for (shape, lines), kilobytes in memory.items():
    if shape in unread:
        print(f"{lines * 12 / 1e6:.0f} MB list of {lines} 11-digit lines {unread[shape]}:"
              f" peak {kilobytes} KiB")
print()
for shape in shapes:
    small, large = (load(f"times-{shape}-{lines}")["medians"]["checkdigit"] for lines in sizes)
    print(f"{shape}: 10 million lines take {large / small:.2f} times as long as 1 million")
print()
print("small lists: medians, and the median (and range) of the rounds' ratios")
print("(minimal saves durably, as the program does; plain, without the two syncs)")
print(f"{'lines':>7} {'dynamic':>8} {'static':>7} {'cat':>6} {'minimal':>8} {'plain':>6}"
      f" {'dynamic x minimal':>18} {'static x minimal':>17} {'static x plain':>17}"
      f" {'static x cat':>17}")
for lines in (1, 1000, 100000):
    small = load(f"times-small-{lines}")
    m = small["medians"]
    print(f"{lines:>7} {m['checkdigit'] * 1e3:>5.2f} ms {m['static'] * 1e3:>7.2f}"
          f" {m['cat'] * 1e3:>6.2f} {m['durable'] * 1e3:>8.2f} {m['minimal'] * 1e3:>6.2f}"
          f" {ratio(small, 'checkdigit/durable'):>18} {ratio(small, 'static/durable'):>17}"
          f" {ratio(small, 'static/minimal'):>17} {ratio(small, 'static/cat'):>17}")
cold = load("times-cold")
m = cold["medians"]
reference = os.environ.get("REFERENCE", "the reference")
print(f"1.2 GB from a cold cache ({cold['rounds']} rounds): checkdigit {m['checkdigit']:.2f} s,"
      f" {reference} {m['reference']:.2f} s, cat {m['cat']:.2f} s; checkdigit x cat"
      f" {ratio(cold, 'checkdigit/cat')}, {reference} x cat {ratio(cold, 'reference/cat')},"
      f" checkdigit x {reference} {ratio(cold, 'checkdigit/reference')}")
with open(f"{out}/peers.json") as f:
    ours, stdnum, gawk = (r["median"] for r in json.load(f)["results"])
print(f"1 million 11-digit lines: checkdigit {ours:.4f} s, python-stdnum {stdnum:.2f} s"
      f" ({stdnum / ours:.0f} times as long), gawk {gawk:.2f} s ({gawk / ours:.0f} times)")
