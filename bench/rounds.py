"""Times shell commands in rounds, each round running every command once in a shuffled order,
so that none always follows another, and writes to a JSON file each command's median wall time
and CPU time (user and system, of the command and every child it waited for), and, for each
pair, the median and range of the per-round ratios of both.
Usage: rounds.py ROUNDS OUT.json [--before COMMAND] [--evict FILE]... NAME=COMMAND ...
--before COMMAND runs before every timed command, untimed, with the command's NAME as $1: to give
each the same earlier answer.
--evict FILE drops FILE from the page cache before every command (posix_fadvise DONTNEED); it
may be given more than once."""
import ctypes
import json
import os
import random
import resource
import statistics
import subprocess
import sys
import time

args = sys.argv[1:]
rounds, out = int(args[0]), args[1]
args = args[2:]
before = None
evict = []
while args[0] in ("--before", "--evict"):
    if args[0] == "--before":
        before = args[1]
    else:
        evict.append(args[1])
    args = args[2:]
commands = dict(arg.split("=", 1) for arg in args)
# A run may leave a process behind that frees its earlier answer. Adopted here, it is waited
# for after the run, untimed, so that it never shares the machine with the next command.
PR_SET_CHILD_SUBREAPER = 36
if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
    sys.exit(f"prctl: {os.strerror(ctypes.get_errno())}")


def cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(name):
    """Returns the wall time and the CPU time of one run of the command called `name`."""
    if before:
        subprocess.run(["/bin/sh", "-c", before, "before", name], check=True)
    for file in evict:
        with open(file, "rb") as f:
            os.fsync(f.fileno())
            os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
    cpu_at_start = cpu()
    start = time.perf_counter()
    subprocess.run(commands[name], shell=True, check=True)
    wall, used = time.perf_counter() - start, cpu() - cpu_at_start
    while True:
        try:
            os.wait()
        except ChildProcessError:
            return wall, used


order = list(commands)
for _ in range(2):  # warm-up: the binary, the page cache, the allocator
    for name in order:
        timed(name)
times = {name: [] for name in order}
cpus = {name: [] for name in order}
shuffle = random.Random(20261220)
for _ in range(rounds):
    shuffle.shuffle(order)
    for name in order:
        wall, used = timed(name)
        times[name].append(wall)
        cpus[name].append(used)


def ratios_of(samples):
    ratios = {}
    for a in commands:
        for b in commands:
            if a != b:
                per_round = [x / max(y, 1e-9) for x, y in zip(samples[a], samples[b])]
                ratios[f"{a}/{b}"] = {"median": statistics.median(per_round),
                                      "min": min(per_round), "max": max(per_round)}
    return ratios


with open(out, "w") as f:
    json.dump({"medians": {name: statistics.median(t) for name, t in times.items()},
               "ratios": ratios_of(times),
               "cpu_medians": {name: statistics.median(t) for name, t in cpus.items()},
               "cpu_ratios": ratios_of(cpus), "rounds": rounds}, f)
