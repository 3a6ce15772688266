#!/usr/bin/env python3
"""Builds the current commit a second time, in another folder, and checks
that every release file comes out byte for byte the same.

    reproducible.py --programs PRESET... --packages PRESET...

The first build is the repository's own (build/<preset>, made before, with
`cpack --preset` run for the package presets). The second is a fresh clone
of the same commit in build/rebuild/keldro, configured without tests and
built under another umask. Every file a preset must make is compared; for
each it prints size and SHA-256 of both builds. A difference, or a file
missing from either build, fails.
"""
import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
# What each preset makes: its program, and the packages ({v}: the version).
#          preset          program       packages
RELEASE_FILES = {
    "release": ("keldro", ("keldro_{v}_amd64.deb", "keldro-{v}-linux-amd64.tar.gz")),
    "linux-arm64": ("keldro", ("keldro_{v}_arm64.deb", "keldro-{v}-linux-arm64.tar.gz")),
    "linux-armhf": ("keldro", ("keldro_{v}_armhf.deb", "keldro-{v}-linux-armhf.tar.gz")),
    "linux-i386": ("keldro", ("keldro_{v}_i386.deb", "keldro-{v}-linux-i386.tar.gz")),
    "linux-s390x": ("keldro", ()),  # tested, not shipped
    "windows": ("KELDRO.EXE", ("keldro-{v}-win64.zip",)),
    "windows-x86": ("KELDRO.EXE", ("keldro-{v}-win32.zip",)),
    "web": ("keldro-wasm.js", ("keldro-{v}-web.zip",)),
}
# The second build's umask: another one than this process's (022 or 002,
# whichever the first build did not have).
FIRST_UMASK = os.umask(0o022)
os.umask(FIRST_UMASK)
SECOND_UMASK = 0o002 if FIRST_UMASK == 0o022 else 0o022


def run(command, cwd):
    subprocess.run(command, cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   preexec_fn=lambda: os.umask(SECOND_UMASK))


def version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(keldro VERSION ([0-9.]+)", f.read()).group(1)


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def release_files(preset, packages):
    """The names, under build/, that `preset` must make."""
    program, package_names = RELEASE_FILES[preset]
    # Beside the packages: the build record (named by the target, as the
    # .tar.gz or .zip is) and the checksums of them all.
    records = [re.sub(r"\.(tar\.gz|zip)$", ".buildinfo", n) for n in package_names
               if not n.endswith(".deb")] + ["SHA256SUMS"]
    names = [program] + ([n.format(v=version()) for n in package_names + tuple(records)]
                         if packages else [])
    return ["%s/%s" % (preset, n) for n in names]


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
        if packages and not RELEASE_FILES[preset][1]:
            print("FAIL    %-40s makes no packages" % preset)
            failures += 1
            continue
        run(["cmake", "--preset", preset, "-DKELDRO_TESTS=OFF"], clone)
        run(["cmake", "--build", "--preset", preset, "-j", str(os.cpu_count() or 2)], clone)
        if packages:
            run(["cpack", "--preset", preset], clone)
        for name in release_files(preset, packages):
            first = os.path.join(ROOT, "build", name)
            second = os.path.join(clone, "build", name)
            missing = [which for which, path in (("first", first), ("second", second))
                       if not os.path.isfile(path)]
            if missing:
                print("FAIL    %-40s not made by the %s build" % (name, " and ".join(missing)))
                failures += 1
                continue
            a, b = digest(first), digest(second)
            size = os.path.getsize(first)
            verdict = "same" if a == b else "DIFFERS"
            print("%-7s %-40s %9d  %s" % (verdict, name, size, a))
            if verdict != "same":
                print("        %-40s %9d  %s" % ("(second build)", os.path.getsize(second), b))
                failures += 1
    shutil.rmtree(os.path.dirname(clone), ignore_errors=True)
    print("%s: %d file(s) differ" % ("FAIL" if failures else "ok", failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
