#!/usr/bin/env python3
"""End-to-end cases for KELDRO-DROP.EXE, the Windows drop target.

Explorer starts the drop target with one full path per dropped log, quoted
only when it holds a blank. Each case lays out a scratch folder, runs the
program (under an emulator such as wine, which quotes the arguments the same
way) and checks, byte for byte, what it printed on standard output (CR LF
line ends, names in UTF-8), its exit status (always 0) and every file left
in the folder.

    drop_tests.py --list
    drop_tests.py --case NAME --program PATH --version-text X.YY [--emulator CMD]
    drop_tests.py --all --program PATH --version-text X.YY [--emulator CMD]

--version-text is the version as the banner shows it ("1.00" for 1.0.0).
The build passes the text it compiled into the program, so that the banner
is checked against what the program was given, not against a copy kept here.

Standard input is empty (/dev/null) unless the case says otherwise: the
drop target then reads its end instead of waiting for a key.
"""
import argparse
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

import cli_tests
from cli_tests import A, A_LINE, B, B_LINE, C, C_LINE, NO_KVL, NO_CSV, Dir, summary, kvlgen

PROMPT = b"Press any key to close this window . . .\n"
VERSION = "{version}"  # in expected output, stands for --version-text
HELP = (b"Zelmar KVL data --> Plumora CSV data conversion  Ver" + VERSION.encode() + b"\n"
        b"Drop .KVL logs on KELDRO-DROP.EXE to convert them.\n\n")
SCRATCH = cli_tests.SCRATCH

# A batch file in the folder: if a log's name ever reached cmd, its "&calc"
# would run it, and the file it writes would be left behind.
CANARY = {"calc.bat": b"@echo ran > ran.txt\r\n"}


def block(name, report):
    """What the drop target prints for one log: the name as given, the
    conversion's report, an empty line."""
    return name.encode("utf-8") + b"\n" + report + b"\n"


class Case:
    def __init__(self, name, args, stdout, setup=None, after=None, wait_for_byte=False):
        self.name = name
        self.args = args  # "{scratch}" stands for the folder's Windows path
        self.stdout = stdout  # bytes, with "{scratch}" as in args, and "{version}"
        self.setup = dict(CANARY, **(setup or {}))
        self.after = after or {}
        # Standard input is a pipe: the program must still run once its
        # logs are done, and end when a byte arrives.
        self.wait_for_byte = wait_for_byte


SPACE = SCRATCH + "\\my logs\\trip one.KVL"
NON_ASCII = SCRATCH + "\\Tiefe_Ü_東京.KVL"
AMPERSAND = SCRATCH + "\\x&calc.KVL"
THREE_LOGS = {"my logs": Dir(), "my logs/trip one.KVL": kvlgen.log(A, B),
              "Tiefe_Ü_東京.KVL": kvlgen.log(C), "x&calc.KVL": kvlgen.log(A, A, B)}

CASES = [
    # The three logs of a drop: a folder with a blank, letters outside
    # ASCII, and an ampersand, which cmd would take as a second command.
    Case("three_dropped_logs", [SPACE, NON_ASCII, AMPERSAND],
         block(SPACE, summary(2, 2)) + block(NON_ASCII, summary(1, 1))
         + block(AMPERSAND, summary(3, 2)) + PROMPT,
         setup=THREE_LOGS,
         after={"my logs/trip one.CSV": A_LINE + B_LINE, "Tiefe_Ü_東京.CSV": C_LINE,
                "x&calc.CSV": A_LINE + B_LINE}),
    # A failure is reported under its own name and the next log still runs.
    Case("failure_does_not_stop_the_rest",
         [SCRATCH + "\\missing.KVL", SCRATCH + "\\trip.KVL", SCRATCH + "\\blocked.KVL"],
         block(SCRATCH + "\\missing.KVL", NO_KVL) + block(SCRATCH + "\\trip.KVL", summary(1, 1))
         + block(SCRATCH + "\\blocked.KVL", NO_CSV) + PROMPT,
         setup={"trip.KVL": kvlgen.log(A), "blocked.KVL": kvlgen.log(A),
                "blocked.CSV": Dir()},
         after={"trip.CSV": A_LINE}),
    # Named on a command line: relative names, any extension, as KELDRO.
    Case("names_typed_on_a_command_line", ["trip", "my trip.txt"],
         block("trip", summary(1, 1)) + block("my trip.txt", summary(2, 2)) + PROMPT,
         setup={"trip.KVL": kvlgen.log(A), "my trip.KVL": kvlgen.log(B, C)},
         after={"trip.CSV": A_LINE, "my trip.CSV": B_LINE + C_LINE}),
    # Started on its own (double-clicked): how to use it, then the wait.
    Case("no_log", [], HELP + PROMPT),
    # The wait: the conversion is done and printed first, then the program
    # waits until its input gives a byte.
    Case("waits_until_input_comes", [SCRATCH + "\\trip.KVL"],
         block(SCRATCH + "\\trip.KVL", summary(1, 1)) + PROMPT,
         setup={"trip.KVL": kvlgen.log(A)}, after={"trip.CSV": A_LINE},
         wait_for_byte=True),
]

WAIT_SECONDS = 3  # how long a waiting program must stay running


def run_case(case, program, emulator, version_text):
    failures = []
    scratch = tempfile.mkdtemp(prefix="keldro-drop-")
    try:
        cli_tests.lay_out(scratch, case.setup)
        native = cli_tests.windows_path(scratch)
        before = {rel: cli_tests.snapshot(scratch, rel) for rel in cli_tests.listing(scratch)}
        args = [a.replace(SCRATCH, native) for a in case.args]
        proc = subprocess.Popen(shlex.split(emulator) + [program] + args, cwd=scratch,
                                stdin=subprocess.PIPE if case.wait_for_byte else subprocess.DEVNULL,
                                stdout=subprocess.PIPE)
        if case.wait_for_byte:
            # Everything is converted before the wait: the CSV is there.
            deadline = time.monotonic() + 120
            csv = os.path.join(scratch, "trip.CSV")
            while not os.path.exists(csv) and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(WAIT_SECONDS)
            if proc.poll() is not None:
                failures.append("ended (status %d) without waiting for input" % proc.returncode)
            else:
                proc.stdin.write(b"\n")
                proc.stdin.flush()
            proc.stdin.close()
        out = cli_tests.read_until_exit(proc, 120)
        returncode = proc.wait(timeout=120)
        expected = (case.stdout.replace(SCRATCH.encode(), native.encode())
                    .replace(VERSION.encode(), version_text.encode("ascii"))
                    .replace(b"\n", b"\r\n"))
        if os.environ.get("KELDRO_CLI_VERBOSE"):
            print("    stdout: %r" % out)
        if out != expected:
            failures.append("stdout: expected %r\n          got %r" % (expected, out))
        if returncode != 0:
            failures.append("exit status %d, expected 0" % returncode)

        want = dict(before)
        want.update({rel: ("file", content) for rel, content in case.after.items()})
        got = {rel: cli_tests.snapshot(scratch, rel) for rel in cli_tests.listing(scratch)}
        for rel in sorted(set(want) | set(got)):
            if rel not in got:
                failures.append("%s: missing" % rel)
            elif rel not in want:
                failures.append("%s: left behind unexpectedly: %r" % (rel, got[rel]))
            elif got[rel] != want[rel]:
                failures.append("%s: expected %r\n    got %r" % (rel, want[rel], got[rel]))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--version-text",
                        help='the version as the banner shows it ("1.00"); needed to run cases')

    def cases_for(opts):
        # Not needed for --list: that is run when the build is configured,
        # and the case names do not depend on the version.
        if not opts.list and not opts.version_text:
            parser.error("--version-text is needed")
        return CASES

    return cli_tests.run_cases(parser, cases_for,
                               lambda case, program, emulator, opts:
                               run_case(case, program, emulator, opts.version_text))


if __name__ == "__main__":
    sys.exit(main())
