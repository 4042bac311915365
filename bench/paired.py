"""Times two shell commands in turn, run after run, so that both see the same state of the
machine, and writes each one's median wall time and the median of the ratios to a JSON file.
Usage: paired.py RUNS OUT.json COMMAND OTHER_COMMAND"""
import json
import statistics
import subprocess
import sys
import time

runs, out, commands = int(sys.argv[1]), sys.argv[2], sys.argv[3:5]


def timed(command):
    start = time.perf_counter()
    subprocess.run(command, shell=True, check=True)
    return time.perf_counter() - start


for _ in range(3):  # warm-up: the page cache, the binary, the allocator
    for command in commands:
        timed(command)
times = [[], []]
for _ in range(runs):
    for i, command in enumerate(commands):
        times[i].append(timed(command))
with open(out, "w") as f:
    json.dump({"medians": [statistics.median(t) for t in times],
               "ratio": statistics.median(a / b for a, b in zip(*times))}, f)
