#!/usr/bin/env python3
"""Builds the current commit a second time, in another folder, and checks
that every release file comes out byte for byte the same.

    reproducible.py --programs PRESET... --packages PRESET...

The first build is the repository's own (build/<preset>, made before, with
`cpack --preset` run for the package presets). The second is a fresh clone
of the same commit in build/rebuild/keldro, configured without tests. For
each file it prints size and SHA-256 of both builds; any difference fails.
"""
import argparse
import glob
import hashlib
import os
import shutil
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
PROGRAM_NAMES = ("keldro", "KELDRO.EXE")
PACKAGE_PATTERNS = ("*.deb", "*.tar.gz", "*.zip")


def run(command, cwd):
    subprocess.run(command, cwd=cwd, check=True, stdout=subprocess.DEVNULL)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def release_files(build, preset, packages):
    """{name: path} of the program and, for package presets, the packages."""
    found = {}
    for name in PROGRAM_NAMES:
        path = os.path.join(build, preset, name)
        if os.path.isfile(path):
            found["%s/%s" % (preset, name)] = path
    if packages:
        for pattern in PACKAGE_PATTERNS:
            for path in glob.glob(os.path.join(build, preset, pattern)):
                found["%s/%s" % (preset, os.path.basename(path))] = path
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--programs", nargs="+", default=[])
    parser.add_argument("--packages", nargs="+", default=[])
    opts = parser.parse_args()

    changed = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"],
                             cwd=ROOT, stdout=subprocess.PIPE, check=True).stdout
    if changed:
        print("FAIL the work tree differs from the last commit; commit first:\n"
              + changed.decode())
        return 1
    clone = os.path.join(ROOT, "build", "rebuild", "keldro")
    shutil.rmtree(os.path.dirname(clone), ignore_errors=True)
    run(["git", "clone", "-q", "--no-hardlinks", ROOT, clone], ROOT)
    run(["git", "checkout", "-q", subprocess.run(
        ["git", "rev-parse", "HEAD"], cwd=ROOT, stdout=subprocess.PIPE,
        check=True).stdout.decode().strip()], clone)

    failures = 0
    for preset in list(dict.fromkeys(opts.programs + opts.packages)):
        packages = preset in opts.packages
        run(["cmake", "--preset", preset, "-DKELDRO_TESTS=OFF"], clone)
        run(["cmake", "--build", "--preset", preset, "-j", str(os.cpu_count() or 2)], clone)
        if packages:
            run(["cpack", "--preset", preset], clone)
        first = release_files(os.path.join(ROOT, "build"), preset, packages)
        second = release_files(os.path.join(clone, "build"), preset, packages)
        for name in sorted(set(first) | set(second)):
            if name not in first or name not in second:
                print("FAIL %-40s made by one build only" % name)
                failures += 1
                continue
            a, b = digest(first[name]), digest(second[name])
            size = os.path.getsize(first[name])
            verdict = "same" if a == b and size == os.path.getsize(second[name]) else "DIFFERS"
            print("%-7s %-40s %9d  %s" % (verdict, name, size, a))
            if verdict != "same":
                print("        %-40s %9d  %s" % ("(second build)", os.path.getsize(second[name]), b))
                failures += 1
    shutil.rmtree(os.path.dirname(clone), ignore_errors=True)
    print("%s: %d file(s) differ" % ("FAIL" if failures else "ok", failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
