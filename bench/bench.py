#!/usr/bin/env python3
"""Times keldro against `cat LOG > /dev/null` on a generated boat-track log.

    bench.py --program build/release/keldro [--mib 1024] [--runs 15] [--dir DIR]

The log is generated once per size (tests/kvlgen.py, about 30 % repeated
fixes and 5 % invalid depths) and written through `dd bs=4M`, as a copy from
a memory card would be, then read once so that it sits in the page cache.
Each run times keldro and cat back to back (the order alternates) and the
ratio of the pair is taken; the median ratio is printed with records per
second and keldro's peak resident memory.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
KVLGEN = os.path.join(HERE, "..", "tests", "kvlgen.py")


def make_log(path, records):
    """Generates the log once, and writes it anew through dd bs=4M on every
    run: the page cache holds freshly written large writes in large pages,
    as after a copy from a memory card, but may split them as time passes."""
    master = path + ".master"
    if not (os.path.exists(master) and os.path.getsize(master) == records * 512):
        with open(master, "wb") as out:
            subprocess.run([sys.executable, KVLGEN, "track", str(records)],
                           stdout=out, check=True)
    if os.path.exists(path):
        os.remove(path)
    subprocess.run(["dd", "if=" + master, "of=" + path, "bs=4M", "status=none"],
                   check=True)
    os.sync()  # writeback in the background would disturb the timings


def timed(argv, cwd, stdout):
    """Runs argv; returns its wall time in seconds."""
    start = time.perf_counter()
    proc = subprocess.run(argv, cwd=cwd, stdout=stdout)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit("%s exited with %d" % (argv[0], proc.returncode))
    return elapsed


def peak_memory_kib(argv, cwd):
    """keldro's peak resident set, measured by GNU time: a child forked from
    this Python process would report Python's own size as its peak."""
    if not os.path.exists("/usr/bin/time"):
        return None
    proc = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, cwd=cwd,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True)
    return int(proc.stderr.split()[-1])


def bench(program, folder, mib, runs):
    records = mib * 2048
    name = "track%d" % mib
    log = os.path.join(folder, name + ".KVL")
    make_log(log, records)
    subprocess.run(["cat", log], stdout=subprocess.DEVNULL, check=True)  # into the page cache
    ratios, keldro_times, cat_times = [], [], []
    with open(os.devnull, "wb") as null:
        for i in range(runs):
            pair = {}
            order = ("keldro", "cat") if i % 2 == 0 else ("cat", "keldro")
            for which in order:
                if which == "keldro":
                    pair[which] = timed([program, name], folder, null)
                else:
                    pair[which] = timed(["cat", log], folder, null)
            keldro_times.append(pair["keldro"])
            cat_times.append(pair["cat"])
            ratios.append(pair["keldro"] / pair["cat"])
    k = statistics.median(keldro_times)
    print("log %5d MiB, %8d records: keldro %.4f s, cat %.4f s (medians of %d pairs)"
          % (mib, records, k, statistics.median(cat_times), runs))
    print("  ratio to cat (median of pairs): %.2f" % statistics.median(ratios))
    print("  records per second: %.1f million" % (records / k / 1e6))
    peak = peak_memory_kib([program, name], folder)
    print("  peak resident memory: %s" % ("%.1f MiB" % (peak / 1024) if peak else
                                          "not measured (needs /usr/bin/time)"))
    with open(os.path.join(folder, name + ".CSV"), "rb") as f:
        lines = sum(1 for _ in f)
    print("  CSV lines: %d" % lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--mib", type=int, action="append",
                        help="log size in MiB (repeatable; default 64 and 1024)")
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--dir", default=os.path.join(HERE, "..", "build", "bench"))
    opts = parser.parse_args()
    os.makedirs(opts.dir, exist_ok=True)
    program = os.path.abspath(opts.program)
    for mib in opts.mib or [64, 1024]:
        bench(program, opts.dir, mib, opts.runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
