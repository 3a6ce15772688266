#!/usr/bin/env python3
"""Checks the install tree of a build.

    check_install.py --cmake CMAKE --build-dir DIR --config CONFIG
                     --source-dir DIR --layout posix|windows --version VERSION
                     [--emulator CMD]

Installs the build into a scratch prefix with `cmake --install` and checks
that the tree holds exactly the expected files, that the installed copies of
the documents are the project's own, and that the installed program runs and
prints its banner. The windows layout is the release zip's: everything at
its root, the README and the manual as CR LF plain text.
"""
import argparse
import os
import shlex
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "cli"))
sys.path.insert(0, os.path.join(HERE, "..", "man"))
import check_man  # noqa: E402
import cli_tests  # noqa: E402
import drop_tests  # noqa: E402

#               installed file                 copy of (in the source tree; BUILT/:
#                                              made by the build, in its folder)
LAYOUTS = {
    "posix": {"bin/keldro": None,
              "share/man/man1/keldro.1": "BUILT/keldro.1",
              "share/doc/keldro/README.md": "README.md",
              "share/doc/keldro/LICENSE": "LICENSE",
              "share/doc/keldro/THIRD-PARTY-NOTICES.txt": None,
              "share/doc/keldro/copyright": None,
              "share/doc/keldro/changelog.gz": None,
              "share/lintian/overrides/keldro": "dist/lintian-overrides",
              "share/bash-completion/completions/keldro": "dist/bash-completion/keldro"},
    "windows": {"KELDRO.EXE": None,
                "KELDRO-DROP.EXE": None,
                "README.txt": None,
                "LICENSE.txt": None,
                "THIRD-PARTY-NOTICES.txt": None,
                "keldro.txt": None},
}
PROGRAM = {"posix": "bin/keldro", "windows": "KELDRO.EXE"}
# The zip's README.txt is doc/windows/README.txt with the version filled in
# and CR LF line ends; besides the messages it must hold these.
WINDOWS_README = "doc/windows/README.txt"
README_TEXT = ("KELDRO-DROP.EXE", ".\\KELDRO trip", "Windows Vista or later",
               "Unblock", "SmartScreen")


def installed_files(prefix):
    found = set()
    for root, dirs, files in os.walk(prefix):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(root, d))]:
            found.add(os.path.relpath(os.path.join(root, name), prefix).replace(os.sep, "/"))
    return found


def compare_files(root, expected, source_dir, build_dir):
    """`expected`: {path under root: (source file it must equal, or None for
    any content; a function turning the file's bytes into the source's)}.
    A source named BUILT/... is a file the build made, in `build_dir`."""
    problems = []
    found = installed_files(root)
    problems += ["unexpected file: %s" % n for n in sorted(found - set(expected))]
    problems += ["missing: %s" % n for n in sorted(set(expected) - found)]
    for name, (source, decode) in expected.items():
        if source and name in found:
            with open(os.path.join(root, name), "rb") as f, \
                    open(os.path.join(build_dir, source[len("BUILT/"):])
                         if source.startswith("BUILT/")
                         else os.path.join(source_dir, source), "rb") as g:
                if decode(f.read()) != g.read():
                    problems.append("%s is not %s" % (name, source))
    return problems


def same(data):
    return data


def windows_text_problems(name, data, wanted):
    """A document for Notepad: plain ASCII text with CR LF line ends,
    holding every message as the program prints it, the texts of `wanted`,
    and none of the manual's Linux-only text."""
    problems = []
    if b"\n" not in data or data.count(b"\n") != data.count(b"\r\n"):
        problems.append("lines do not all end in CR LF")
    odd = sorted({chr(c) for c in data if (c < 32 and c not in (10, 13)) or c > 126})
    if odd:
        problems.append("not plain ASCII text: %r" % odd)
    text = data.decode("ascii", "replace").replace("\r\n", "\n")
    problems += check_man.missing_messages(text, check_man.messages())
    problems += check_man.system_text_problems(text, wanted, check_man.LINUX_ONLY)
    return ["%s: %s" % (name, p) for p in problems]


def manual_text_problems(data):
    """The Windows manual, rendered with its Windows text, which holds the
    drop target's own messages too."""
    help_text = drop_tests.HELP.replace(drop_tests.VERSION.encode(),
                                        drop_tests.cli_tests.version_text().encode("ascii"))
    drop_messages = (help_text + drop_tests.PROMPT).decode("ascii").split("\n")
    return windows_text_problems("keldro.txt", data,
                                 check_man.WINDOWS_ONLY + tuple(filter(None, drop_messages)))


def readme_text_problems(data, source_dir, version):
    """README.txt: the Windows README, as doc/windows/README.txt makes it."""
    problems = windows_text_problems("README.txt", data, README_TEXT)
    with open(os.path.join(source_dir, WINDOWS_README), "rb") as f:
        source = f.read().replace(b"@PROJECT_VERSION@", version.encode())
    if data.replace(b"\r\n", b"\n") != source:
        problems.append("README.txt is not %s with version %s" % (WINDOWS_README, version))
    return problems


def windows_document_problems(root, source_dir, version):
    """The checks of keldro.txt and README.txt under `root`, where present."""
    problems = []
    for name, check in (("keldro.txt", manual_text_problems),
                        ("README.txt", lambda data: readme_text_problems(data, source_dir,
                                                                         version))):
        if os.path.exists(os.path.join(root, name)):
            with open(os.path.join(root, name), "rb") as f:
                problems += check(f.read())
    return problems


def check(opts, prefix, scratch):
    problems = []
    command = [opts.cmake, "--install", opts.build_dir, "--prefix", prefix]
    if opts.config:
        command += ["--config", opts.config]
    install = subprocess.run(
        command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if install.returncode != 0:
        return ["cmake --install failed:\n" + install.stdout.decode("utf-8", "replace")]

    expected = {name: (source, same) for name, source in LAYOUTS[opts.layout].items()}
    problems += compare_files(prefix, expected, opts.source_dir, opts.build_dir)
    found = installed_files(prefix)
    if opts.layout == "windows":
        problems += windows_document_problems(prefix, opts.source_dir, opts.version)

    program = os.path.join(prefix, PROGRAM[opts.layout])
    if PROGRAM[opts.layout] in found:
        if opts.layout == "posix" and not os.access(program, os.X_OK):
            problems.append("%s is not executable" % PROGRAM[opts.layout])
        run = subprocess.run(shlex.split(opts.emulator) + [program], cwd=scratch,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        banner = cli_tests.BANNER
        if opts.layout == "windows":
            banner = banner.replace(b"\n", b"\r\n")
        if run.returncode != 0 or run.stdout != banner:
            problems.append("installed program printed %r (status %d), not the banner"
                            % (run.stdout, run.returncode))
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--config", default="")
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--layout", choices=sorted(LAYOUTS), required=True)
    parser.add_argument("--emulator", default="")
    parser.add_argument("--version", required=True)
    opts = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="keldro-install-") as top:
        prefix, scratch = os.path.join(top, "prefix"), os.path.join(top, "run")
        os.mkdir(scratch)
        problems = check(opts, prefix, scratch)
        listing = sorted(installed_files(prefix)) if os.path.isdir(prefix) else []
    print("installed: " + (", ".join(listing) or "nothing"))
    for p in problems:
        print("FAIL " + p)
    if not problems:
        print("ok   %s layout" % opts.layout)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
