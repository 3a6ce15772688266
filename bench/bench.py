#!/usr/bin/env python3
"""Times keldro against the read floor and `cat` on a generated boat-track log.

    bench.py --program build/release/keldro [--mib 1024] [--runs 15] [--dir DIR]
             [--windows-program build/windows/KELDRO.EXE] [--cold [RUNS]]
             [--only load|cgroup|cold]

The log is generated once per size (tests/kvlgen.py, about 30 % repeated
fixes and 5 % invalid depths), written through `dd bs=4M` as a copy from a
memory card would be, then read once so that it sits in the page cache.

Four programs read it:
- keldro, converting it into its CSV;
- the read floor, bench/read_floor.c (built here with the C compiler): read()
  in 1 MiB blocks, touching each record's three fields; no conversion, no
  output. No converter can be faster than this by reading;
- `cat LOG > /dev/null`;
- the read and safe-write floor: the read floor, then a file the size of
  keldro's CSV written, flushed to the disk (fsync) and renamed over the one
  before, as keldro leaves its CSV. Not a goal: it shows what the disk adds.

Each run times the four back to back (their order rotates from run to run)
and takes keldro's ratio to the read floor of that run; the median of those
ratios is printed with the medians of the times, records per second and
keldro's peak resident memory (GNU time, Debian package `time`). All of it
is measured twice: free to use every core, and pinned to one core with
`taskset -c 0`, where a thread reading ahead has no second core to run on.

Then keldro is timed beside a competing load: a second process, started
here, that keeps one core busy for as long as it runs. keldro free to use
every core and keldro pinned to one core (where it reads in its own thread)
are timed in turns under it, as a shared host or a container's CPU quota
would give them less than the processors they see.

Then the same two in turns in a cgroup limited to one CPU (made here, as
root: cgroup v2's cpu.max where the unified tree has the cpu controller,
else v1's CFS quota under /sys/fs/cgroup/cpu; skipped, saying why, where
neither can be made), as `docker --cpus=1` would run them.

Goals, on the release build with a cached 1 GiB log: keldro at most 1.5
times the read floor and at most 1.2 times the read and safe-write floor
(that one 1.6 pinned to one core), peak resident memory at most 8 MiB; under the competing load and in the
cgroup, keldro free at most 1.05 times keldro pinned.

--only load, --only cgroup and --only cold time just that case (--only cold
takes 3 runs unless --cold says otherwise).

--windows-program also times KELDRO.EXE under Wine (wine64) on the same log.
--cold also times keldro and cat on a log that is not cached, after
`echo 3 > /proc/sys/vm/drop_caches` (root, and a machine that allows it).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
KVLGEN = os.path.join(HERE, "..", "tests", "kvlgen.py")
READ_FLOOR_SOURCE = os.path.join(HERE, "read_floor.c")
PIN = ["taskset", "-c", "0"]
GOAL_RATIO = 1.5
GOAL_SAFE_WRITE_RATIO = 1.2
GOAL_SAFE_WRITE_RATIO_PINNED = 1.6  # one core: no thread to read ahead
GOAL_UNDER_LOAD_RATIO = 1.05
GOAL_PEAK_MIB = 8.0


def make_log(path, records):
    """Generates the log once, and writes it anew through dd bs=4M on every
    run of the benchmark: the page cache holds freshly written large writes
    in large pages, as after a copy from a memory card, but may split them
    as time passes."""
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


def build_read_floor(folder):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        sys.exit("the read floor needs a C compiler (cc or gcc)")
    program = os.path.join(folder, "read_floor")
    subprocess.run([compiler, "-O2", "-o", program, READ_FLOOR_SOURCE], check=True)
    return program


def timed(argv, cwd, env=None):
    """Runs argv with its output thrown away. @return (wall seconds, CPU
    seconds: user + system)."""
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, cwd=cwd, stdout=null, env=env)
        _, status, usage = os.wait4(proc.pid, 0)
        elapsed = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit("%s exited with %d" % (" ".join(argv), proc.returncode))
    return elapsed, usage.ru_utime + usage.ru_stime


def peak_memory_mib(argv, cwd):
    """keldro's peak resident set, measured by GNU time: a child forked from
    this Python process would report Python's own size as its peak."""
    if not os.path.exists("/usr/bin/time"):
        return None
    proc = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv, cwd=cwd,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True)
    return int(proc.stderr.split()[-1]) / 1024


def measure(commands, cwd, runs):
    """Times each of `commands` ({name: argv}) once per run, in an order
    that rotates. @return {name: [(wall, cpu), ...]}."""
    names = list(commands)
    times = {name: [] for name in names}
    for i in range(runs):
        order = names[i % len(names):] + names[:i % len(names)]
        for name in order:
            times[name].append(timed(commands[name], cwd))
    return times


def report(label, times, records, peak, safe_write_goal):
    """Prints the medians; the ratio goal is against the read floor alone."""
    wall = {name: [t[0] for t in runs] for name, runs in times.items()}
    cpu = {name: [t[1] for t in runs] for name, runs in times.items()}
    ratios = [k / f for k, f in zip(wall["keldro"], wall["read floor"])]
    cat_ratios = [k / c for k, c in zip(wall["keldro"], wall["cat"])]
    k = statistics.median(wall["keldro"])
    ratio = statistics.median(ratios)
    print("  %s:" % label)
    for name in ("keldro", "read floor", "cat", "read + safe-write floor"):
        print("    %-28s %.4f s  (CPU %.4f s)"
              % (name, statistics.median(wall[name]), statistics.median(cpu[name])))
    print("    %-28s %.2f  goal <= %.1f: %s" % ("keldro / read floor", ratio, GOAL_RATIO,
                                               "met" if ratio <= GOAL_RATIO else "NOT MET"))
    print("    %-28s %.2f" % ("keldro / cat", statistics.median(cat_ratios)))
    safe_write = statistics.median(k / f for k, f in zip(
        wall["keldro"], wall["read + safe-write floor"]))
    print("    %-28s %.2f  goal <= %.1f: %s" % ("keldro / read + safe write", safe_write,
                                               safe_write_goal,
                                               "met" if safe_write <= safe_write_goal
                                               else "NOT MET"))
    print("    %-28s %.1f million" % ("records per second", records / k / 1e6))
    if peak is None:
        print("    %-28s not measured (needs /usr/bin/time)" % "peak resident memory")
    else:
        print("    %-28s %.1f MiB  goal <= %.0f MiB: %s"
              % ("peak resident memory", peak, GOAL_PEAK_MIB,
                 "met" if peak <= GOAL_PEAK_MIB else "NOT MET"))


def report_free_against_pinned(heading, times):
    """Prints the medians of keldro free and keldro pinned ({"keldro": ...,
    "keldro pinned": ...} from measure()) and the median of their ratios,
    against the goal for a machine whose processors are short."""
    wall = {n: [t[0] for t in r] for n, r in times.items()}
    cpu = {n: [t[1] for t in r] for n, r in times.items()}
    print("  %s:" % heading)
    for n in ("keldro", "keldro pinned"):
        print("    %-28s %.4f s  (CPU %.4f s)"
              % (n, statistics.median(wall[n]), statistics.median(cpu[n])))
    ratio = statistics.median(f / p for f, p in zip(wall["keldro"], wall["keldro pinned"]))
    print("    %-28s %.2f  goal <= %.2f: %s" % ("keldro / keldro pinned", ratio,
                                                GOAL_UNDER_LOAD_RATIO,
                                                "met" if ratio <= GOAL_UNDER_LOAD_RATIO
                                                else "NOT MET"))


def under_load(program, name, folder, runs):
    """keldro free and keldro pinned to one core, in turns, beside a process
    that keeps one core busy."""
    load = subprocess.Popen([sys.executable, "-c", "while True: pass"])
    try:
        time.sleep(0.5)  # let the load settle on a core
        times = measure({"keldro": [program, name],
                         "keldro pinned": PIN + [program, name]}, folder, runs)
    finally:
        load.kill()
        load.wait()
    report_free_against_pinned(
        "beside a competing load (one core kept busy by another process)", times)


def make_cpu_cgroup():
    """A cgroup limited to one CPU's time (100 ms in every 100 ms period),
    made as root: cgroup v2's cpu.max where the unified tree has the cpu
    controller, else v1's CFS quota under /sys/fs/cgroup/cpu. @return (its
    folder, None), or (None, why it could not be made)."""
    name = "keldro-bench-%d" % os.getpid()
    unified = "/sys/fs/cgroup"
    try:
        with open(os.path.join(unified, "cgroup.controllers")) as f:
            v2 = "cpu" in f.read().split()
    except OSError:
        v2 = False
    try:
        if v2:
            with open(os.path.join(unified, "cgroup.subtree_control"), "w") as f:
                f.write("+cpu\n")
            folder = os.path.join(unified, name)
            os.mkdir(folder)
            with open(os.path.join(folder, "cpu.max"), "w") as f:
                f.write("100000 100000\n")
        else:
            folder = os.path.join(unified, "cpu", name)
            os.mkdir(folder)
            with open(os.path.join(folder, "cpu.cfs_period_us"), "w") as f:
                f.write("100000\n")
            with open(os.path.join(folder, "cpu.cfs_quota_us"), "w") as f:
                f.write("100000\n")
        return folder, None
    except OSError as e:
        return None, str(e)


def in_cpu_cgroup(program, name, folder, runs):
    """keldro free and keldro pinned to one core (one thread), in turns, in
    a cgroup whose quota is one CPU, as `docker --cpus=1` sets it."""
    cgroup, why = make_cpu_cgroup()
    if cgroup is None:
        print("  in a cgroup limited to one CPU: skipped, no such cgroup can be made here (%s)"
              % why)
        return
    enter = ["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', cgroup]
    try:
        times = measure({"keldro": enter + [program, name],
                         "keldro pinned": enter + PIN + [program, name]}, folder, runs)
    finally:
        os.rmdir(cgroup)
    report_free_against_pinned("in a cgroup limited to one CPU (%s)" % cgroup, times)


def drop_caches():
    """@return None when the page cache was emptied, else why not."""
    try:
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return None
    except OSError as e:
        return str(e)


def cold(program, log, name, folder, runs):
    print("  cold log (page cache dropped before each run):")
    times = {"keldro": [], "cat": []}
    for i in range(runs):
        for which in (("keldro", "cat") if i % 2 == 0 else ("cat", "keldro")):
            why = drop_caches()
            if why is not None:
                print("    not measured: drop_caches cannot be written here (%s)" % why)
                return
            argv = [program, name] if which == "keldro" else ["cat", log]
            times[which].append(timed(argv, folder)[0])
    k, c = statistics.median(times["keldro"]), statistics.median(times["cat"])
    print("    %-28s %.4f s" % ("keldro", k))
    print("    %-28s %.4f s" % ("cat", c))
    print("    %-28s %.2f (medians of %d runs each)" % ("keldro / cat", k / c, runs))


def wine(program, name, log, folder, runs, floor):
    """KELDRO.EXE under 64-bit Wine, with Wine's start-up shown apart."""
    loader = "/usr/lib/wine/wine64" if os.path.exists("/usr/lib/wine/wine64") else "wine64"
    env = dict(os.environ, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    empty = os.path.join(folder, "empty.KVL")
    open(empty, "wb").close()
    subprocess.run([loader, program, "empty"], cwd=folder, env=env,
                   stdout=subprocess.DEVNULL, check=True)  # starts the Wine server
    start_up = statistics.median(timed([loader, program, "empty"], folder, env)[0]
                                 for _ in range(runs))
    wall = []
    floors = []
    for _ in range(runs):
        wall.append(timed([loader, program, name], folder, env)[0])
        floors.append(timed([floor, log], folder)[0])
    k = statistics.median(wall)
    print("  KELDRO.EXE under Wine (%s), %d runs:" % (loader, runs))
    print("    %-28s %.4f s" % ("KELDRO.EXE", k))
    print("    %-28s %.4f s" % ("of which Wine's start-up", start_up))
    print("    %-28s %.2f" % ("KELDRO.EXE / read floor",
                              statistics.median(w / f for w, f in zip(wall, floors))))


def bench(program, floor, folder, mib, runs, windows_program, cold_runs, only):
    records = mib * 2048
    name = "track%d" % mib
    log = os.path.join(folder, name + ".KVL")
    make_log(log, records)
    subprocess.run(["cat", log], stdout=subprocess.DEVNULL, check=True)  # into the page cache
    print("log %d MiB, %d records, cached; medians of %d runs, the order rotating"
          % (mib, records, runs))
    csv = os.path.join(folder, name + ".CSV")
    # keldro's CSV, once, for its size; the runs below replace it each time.
    timed([program, name], folder)
    csv_bytes = os.path.getsize(csv)
    have_taskset = shutil.which("taskset") is not None
    for pinned in (False, True) if only is None else ():
        if pinned and not have_taskset:
            print("  pinned to one core: not measured (needs taskset, util-linux)")
            continue
        prefix = PIN if pinned else []
        commands = {
            "keldro": prefix + [program, name],
            "read floor": prefix + [floor, log],
            "cat": prefix + ["cat", log],
            "read + safe-write floor": prefix + [floor, log, name + ".floor.CSV",
                                                 str(csv_bytes)],
        }
        times = measure(commands, folder, runs)
        peak = peak_memory_mib(prefix + [program, name], folder)
        report("pinned to one core (taskset -c 0)" if pinned else "free to use every core",
               times, records, peak,
               GOAL_SAFE_WRITE_RATIO_PINNED if pinned else GOAL_SAFE_WRITE_RATIO)
    if not have_taskset:
        print("  beside a competing load and in a cgroup: not measured (needs taskset, util-linux)")
    if have_taskset and only in (None, "load"):
        under_load(program, name, folder, runs)
    if have_taskset and only in (None, "cgroup"):
        in_cpu_cgroup(program, name, folder, runs)
    with open(csv, "rb") as f:
        lines = sum(1 for _ in f)
    print("  CSV lines: %d" % lines)
    if windows_program and only is None:
        wine(windows_program, name, log, folder, max(3, runs // 3), floor)
    if cold_runs and only in (None, "cold"):
        cold(program, log, name, folder, cold_runs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--mib", type=int, action="append",
                        help="log size in MiB (repeatable; default 1024)")
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--dir", default=os.path.join(HERE, "..", "build", "bench"))
    parser.add_argument("--windows-program",
                        help="also time this KELDRO.EXE under Wine")
    parser.add_argument("--only", choices=("load", "cgroup", "cold"),
                        help="time only the case beside a competing load, the cgroup case or "
                             "the uncached log (3 runs unless --cold says)")
    parser.add_argument("--cold", type=int, nargs="?", const=3, default=0, metavar="RUNS",
                        help="also time keldro and cat on an uncached log (default 3 runs)")
    opts = parser.parse_args()
    if opts.only == "cold" and not opts.cold:
        opts.cold = 3
    os.makedirs(opts.dir, exist_ok=True)
    folder = os.path.abspath(opts.dir)
    program = os.path.abspath(opts.program)
    windows_program = os.path.abspath(opts.windows_program) if opts.windows_program else None
    floor = build_read_floor(folder)
    for mib in opts.mib or [1024]:
        bench(program, floor, folder, mib, opts.runs, windows_program, opts.cold, opts.only)
    return 0


if __name__ == "__main__":
    sys.exit(main())
