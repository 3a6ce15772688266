#!/usr/bin/env python3
"""Kills keldro at random moments and checks what each run leaves.

    kill_stress.py --program PATH [--runs 50] [--seed N] [--records N]

A big log is made once, and converted once to learn how long a run takes.
Then, run after run, the program converts it, every other run over an old
CSV, and is sent SIGINT, SIGTERM, SIGHUP, SIGQUIT or SIGKILL after a random
delay: before it has started, while it writes, or after it has ended. Each
outcome must be one of these:

- over an old CSV: the old CSV byte for byte, or the complete new one;
- with no CSV before: no CSV, the complete new one, or its first lines,
  whole;
- no unfinished file left, except after SIGKILL, which gives no chance to
  tidy up: that one is removed here and counted;
- the program ended by the signal it was sent, or ended by itself with
  status 0 and the summary, its CSV complete.

Prints how many runs ended each way; exits 1 on any other outcome.
"""
import argparse
import os
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cli_tests  # noqa: E402
from cli_tests import kvlgen  # noqa: E402

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGKILL)
OLD_CSV = cli_tests.OLD_CSV


def no_core_file():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # SIGQUIT would leave one


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def is_whole_line_prefix(content, reference):
    return content != b"" and content.endswith(b"\n") and reference.startswith(content)


def one_run(program, folder, reference, summary, old, number, delay):
    """Runs the program, sends signal `number` after `delay` seconds (if it
    still runs) and judges what it left. @return (outcome, problems)."""
    csv = os.path.join(folder, "trip.CSV")
    if old:
        with open(csv, "wb") as f:
            f.write(OLD_CSV)
    elif os.path.exists(csv):
        os.unlink(csv)
    proc = subprocess.Popen([program, "trip"], cwd=folder, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, preexec_fn=no_core_file)
    time.sleep(delay)
    sent = proc.poll() is None
    if sent:
        proc.send_signal(number)
    out, _ = proc.communicate(timeout=600)
    status = proc.returncode

    problems = []
    if status == 0:
        ended = "ended by itself"
        if out != summary:
            problems.append("status 0 but printed %r" % out)
    elif status == -number and sent:
        ended = "killed"
        if out != b"":
            problems.append("killed, yet printed %r" % out)
    else:
        ended = "status %d" % status
        problems.append("exit status %d after %s" % (status, signal.Signals(number).name))

    leftovers = [name for name in os.listdir(folder) if name not in ("trip.KVL", "trip.CSV")]
    unfinished = [name for name in leftovers if re.match(cli_tests.UNFINISHED, name)]
    for name in leftovers:
        if name not in unfinished:
            problems.append("left behind: %s" % name)
    if unfinished:
        if number == signal.SIGKILL and ended == "killed" and len(unfinished) == 1:
            content = read(os.path.join(folder, unfinished[0]))
            if not reference.startswith(content):
                problems.append("the unfinished file is not the first part of the CSV")
        else:
            problems.append("unfinished file left after %s: %s"
                            % (signal.Signals(number).name, ", ".join(unfinished)))
        for name in unfinished:
            os.unlink(os.path.join(folder, name))

    content = read(csv)
    if content == reference:
        kept = "complete new CSV"
    elif ended == "ended by itself":
        kept = "incomplete CSV"
        problems.append("ended by itself, but the CSV is not complete")
    elif old and content == OLD_CSV:
        kept = "old CSV kept"
    elif not old and content is None:
        kept = "no CSV"
    elif not old and is_whole_line_prefix(content, reference):
        kept = "first lines, whole"
    else:
        kept = "wrong CSV"
        problems.append("CSV of %s bytes is neither %s" % (
            "no" if content is None else len(content),
            "the old one nor the new one" if old else "absent, the new one nor its first lines"))
    outcome = "%s, %s: %s%s" % ("over an old CSV" if old else "no CSV before",
                                ended, kept, ", unfinished file removed" if unfinished else "")
    return outcome, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--seed", type=int, help="default: from the clock, printed")
    parser.add_argument("--records", type=int, default=400000,
                        help="records in the log (512 bytes each)")
    opts = parser.parse_args()
    seed = opts.seed if opts.seed is not None else int(time.time())
    rng = random.Random(seed)
    program = os.path.abspath(opts.program)
    print("seed %d" % seed)

    folder = tempfile.mkdtemp(prefix="keldro-kill-")
    try:
        log = b"".join(kvlgen.track(opts.records, seed))
        with open(os.path.join(folder, "trip.KVL"), "wb") as f:
            f.write(log)
        records, points, reference = cli_tests.reference_conversion(log)
        summary = cli_tests.summary(records, points)
        del log

        # Whole runs, timed (the fastest of three, the log then in the
        # page cache): the delays reach a little past the end of one.
        took = None
        for _ in range(3):
            started = time.monotonic()
            done = subprocess.run([program, "trip"], cwd=folder, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, timeout=600)
            took = min(took or 1e9, time.monotonic() - started)
            if done.stdout != summary or read(os.path.join(folder, "trip.CSV")) != reference:
                print("the program's own run differs from the reference conversion")
                return 1
        print("a whole run takes %.3f s; delays up to %.3f s" % (took, took * 1.2))

        counts, bad = {}, 0
        for run in range(opts.runs):
            old = run % 2 == 0
            number = rng.choice(SIGNALS)
            delay = rng.uniform(0, took * 1.2)
            outcome, problems = one_run(program, folder, reference, summary, old, number, delay)
            counts[outcome] = counts.get(outcome, 0) + 1
            if problems:
                bad += 1
                print("run %d (%s after %.4f s, %s): %s" % (
                    run, signal.Signals(number).name, delay,
                    "old CSV" if old else "no CSV", "; ".join(problems)))
        for outcome in sorted(counts):
            print("%4d  %s" % (counts[outcome], outcome))
        print("%d runs, %d bad" % (opts.runs, bad))
        return 1 if bad else 0
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
