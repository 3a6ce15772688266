#!/usr/bin/env python3
"""Runs the bash completion of keldro as bash would on a Tab: the script
sourced, COMP_WORDS and COMP_CWORD set, the function `complete` registered
for keldro called, and COMPREPLY compared with what each case expects.

    check_completion.py --script dist/bash-completion/keldro
"""
import argparse
import os
import subprocess
import sys
import tempfile

# The folder the completions run in.
FILES = ["trip.KVL", "trip.kvl", "Tour.Kvl", "trip.CSV", "notes.txt", "my trip.kvl",
         "logs/a.KVL", "logs/b.csv", "kvl.d/x.KVL", "my logs/c.kVl",
         "x[1].kvl", "x1.kvl", "x*.kvl"]  # names that are patterns too
FOLDERS = ["logs", "kvl.d", "my logs", "fake.kvl"]  # a folder named like a log too

#        words after "keldro"   offered (any order, each once)
CASES = [(["t"],                {"trip.KVL", "trip.kvl"}),
         (["T"],                {"Tour.Kvl"}),
         ([""],                 {"trip.KVL", "trip.kvl", "Tour.Kvl", "my trip.kvl",
                                 "logs", "kvl.d", "my logs", "fake.kvl", "x[1].kvl", "x1.kvl", "x*.kvl"}),
         (["logs/"],            {"logs/a.KVL"}),
         (["my"],               {"my trip.kvl", "my logs"}),
         (["my logs/"],         {"my logs/c.kVl"}),
         (["n"],                set()),
         (["x"],                {"x[1].kvl", "x1.kvl", "x*.kvl"}),
         (["trip.KVL", "t"],    set())]  # keldro takes one name only

SCRIPT = r'''
source "$1"
shift
registered=$(complete -p keldro) || exit 3
function=${registered#*-F }
function=${function%% *}
COMP_WORDS=(keldro "$@")
COMP_CWORD=$#
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
"$function" keldro "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\0' "${COMPREPLY[@]}"
'''


def offered(script, words, cwd):
    run = subprocess.run(["bash", "-c", SCRIPT, "completion", script] + words, cwd=cwd,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if run.returncode != 0:
        raise RuntimeError("bash failed (%d): %s" % (run.returncode, run.stderr.decode()))
    return [w.decode() for w in run.stdout.split(b"\0") if w]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    opts = parser.parse_args()
    failures = 0
    with tempfile.TemporaryDirectory(prefix="keldro-completion-") as root:
        for folder in FOLDERS:
            os.makedirs(os.path.join(root, folder), exist_ok=True)
        for name in FILES:
            open(os.path.join(root, name), "w").close()
        for words, expected in CASES:
            got = offered(os.path.abspath(opts.script), words, root)
            ok = sorted(got) == sorted(expected)  # a name offered twice is a fault
            failures += not ok
            print("%s keldro %s<Tab>" % ("ok  " if ok else "FAIL", " ".join(words)))
            if not ok:
                print("    expected %s\n    got      %s" % (sorted(expected), sorted(got)))
    print("%d failed" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
