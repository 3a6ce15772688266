#!/usr/bin/env python3
"""Checks the release packages of a build.

    check_package.py --cpack CPACK --build-dir DIR --source-dir DIR
                     --layout posix|windows --arch ARCH --version VERSION
                     [--emulator CMD]

Makes the build's packages with cpack in a scratch folder, then:
- posix: the .deb (Debian file name, control fields, exactly the program,
  the compressed manual page, the documents, the licence files, the lintian
  overrides and the bash completion, unpacked with dpkg-deb -x; lintian
  reports no error and no warning) and the .tar.gz (the same files under
  one folder that has an entry of its own, members sorted);
- windows: the zip (flat: KELDRO.EXE, KELDRO-DROP.EXE, README.txt and
  keldro.txt, the two documents as check_install.py checks them,
  LICENSE.txt and THIRD-PARTY-NOTICES.txt);
- beside the packages, the build record and SHA256SUMS of all of them; the
  notices name the C library source that the record names.
The unpacked programs must be static programs for ARCH and convert the
bundled sample log exactly as a plain reading of the log says it should.
"""
import argparse
import gzip
import hashlib
import io
import os
import shlex
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "cli"))
sys.path.insert(0, os.path.join(HERE, "..", "install"))
import check_install  # noqa: E402
import cli_tests  # noqa: E402
import drop_tests  # noqa: E402

# The package's architecture for the build's processor: Debian's names on
# Linux, win64/win32 for the zips.
#            processor   posix     windows
ARCHITECTURES = {"x86_64": ("amd64", "win64"),
                 "aarch64": ("arm64", None),
                 "armv6l": ("armhf", None),
                 "s390x": ("s390x", None),
                 "i686": ("i386", "win32")}
# Debian architecture -> ELF class (1: 32-bit, 2: 64-bit), data order, e_machine
ELF_MACHINES = {
    "amd64": (2, "<", 62),
    "arm64": (2, "<", 183),
    "armhf": (1, "<", 40),
    "i386": (1, "<", 3),
    "s390x": (2, ">", 22),
}
PT_INTERP = 3
MAINTAINER = "keldro project"


def elf_problems(data, arch):
    """A static ELF program for `arch`: right class, byte order and machine,
    and no program interpreter (nothing to load at start)."""
    if data[:4] != b"\x7fELF":
        return ["program is not an ELF file"]
    elf_class, order, machine = ELF_MACHINES[arch]
    problems = []
    if data[4] != elf_class or data[5] != (1 if order == "<" else 2):
        problems.append("program is not %d-bit %s-endian"
                        % (32 * elf_class, "little" if order == "<" else "big"))
        return problems
    if struct.unpack_from(order + "H", data, 18)[0] != machine:
        problems.append("program is not for %s" % arch)
    if elf_class == 2:
        phoff, = struct.unpack_from(order + "Q", data, 32)
        phentsize, phnum = struct.unpack_from(order + "HH", data, 54)
    else:
        phoff, = struct.unpack_from(order + "I", data, 28)
        phentsize, phnum = struct.unpack_from(order + "HH", data, 42)
    for i in range(phnum):
        if struct.unpack_from(order + "I", data, phoff + i * phentsize)[0] == PT_INTERP:
            problems.append("program is linked dynamically (it names a loader)")
    return problems


def run_on_sample(program, emulator, source_dir, scratch, windows, drop=False):
    """Converts a copy of the sample log with the unpacked program (the drop
    target when `drop`, with empty input, so that it does not wait)."""
    work = os.path.join(scratch, "run")
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(source_dir, "samples", "sample.KVL"), "rb") as f:
        log = f.read()
    with open(os.path.join(work, "sample.KVL"), "wb") as f:
        f.write(log)
    run = subprocess.run(shlex.split(emulator) + [program, "sample"], cwd=work,
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, timeout=120)
    records, points, csv = cli_tests.reference_conversion(log)
    expected = cli_tests.summary(records, points)
    if drop:
        expected = drop_tests.block("sample", expected) + drop_tests.PROMPT
    if windows:
        expected = expected.replace(b"\n", b"\r\n")
    problems = []
    if run.returncode != 0 or run.stdout != expected:
        problems.append("unpacked program printed %r (status %d), expected %r"
                        % (run.stdout, run.returncode, expected))
    with open(os.path.join(work, "sample.CSV"), "rb") as f:
        if f.read() != csv:
            problems.append("unpacked program wrote a different sample.CSV")
    return problems


def ar_header_problems(deb):
    """The .deb's outer ar members: owner 0:0 and mode 100644, whatever the
    builder's umask."""
    with open(deb, "rb") as f:
        data = f.read()
    problems, at = [], 8
    while at + 60 <= len(data):
        name, owner, group, mode, size = (
            data[at + a:at + b].decode().strip()
            for a, b in ((0, 16), (28, 34), (34, 40), (40, 48), (48, 58)))
        if (owner, group, mode) != ("0", "0", "100644"):
            problems.append("ar member %s: owner %s:%s mode %s, expected 0:0 100644"
                            % (name, owner, group, mode))
        at += 60 + int(size) + (int(size) & 1)
    return problems


def mode_problems(members, program):
    """Owner root, folders and the program 0755, other files 0644: what
    the archive makes on the user's disk, whatever the builder's umask."""
    problems = []
    for m in members:
        want = 0o755 if m.isdir() or m.name.endswith(program) else 0o644
        if m.mode & 0o7777 != want or m.uid != 0 or m.gid != 0:
            problems.append("%s: mode %o owner %d:%d, expected %o root"
                            % (m.name, m.mode & 0o7777, m.uid, m.gid, want))
    return problems


# Roles the build record must name a package and version for.
RECORD_ROLES = ("C++ compiler", "assembler", "linker", "C++ library", "compiler runtime")


def release_file_problems(out, packages, target):
    """Beside the packages: the build record, naming a Debian package and
    version for each role, and SHA256SUMS of the packages and the record.
    Returns (problems, the C library source the record names)."""
    record = "keldro-%s.buildinfo" % target
    want = sorted(packages + [record, "SHA256SUMS"])
    made = sorted(os.listdir(out))
    if made != want:
        return ["cpack made %s, expected %s" % (made, want)], None
    problems = []
    sums = ""
    for name in sorted(packages + [record]):
        with open(os.path.join(out, name), "rb") as f:
            sums += "%s  %s\n" % (hashlib.sha256(f.read()).hexdigest(), name)
    with open(os.path.join(out, "SHA256SUMS")) as f:
        if f.read() != sums:
            problems.append("SHA256SUMS does not list the release files' sums:\n" + sums)
    with open(os.path.join(out, record)) as f:
        text = f.read()
    fields = dict(line.split(": ", 1) for line in text.splitlines()
                  if line.startswith(" ") and ": " in line)
    fields = {k.strip(): v for k, v in fields.items()}
    libc_roles = [r for r in fields if r.startswith("C library") or r.startswith("C runtime")]
    for role in RECORD_ROLES + tuple(libc_roles[:1] or ["C library"]):
        if role not in fields or "unknown" in fields[role]:
            problems.append("%s: no Debian package and version for the %s: %r"
                            % (record, role, fields.get(role)))
    libc_source = None
    for line in text.splitlines():
        if line.startswith("C-Library-Source: "):
            libc_source = line[len("C-Library-Source: "):]
    if not libc_source or "unknown" in libc_source:
        problems.append("%s names no C library source: %r" % (record, libc_source))
    return problems, libc_source


def names_problems(path, label, wanted):
    """The file at `path` must contain the text `wanted`."""
    if wanted and os.path.exists(path):
        with open(path, "rb") as f:
            if wanted.encode() not in f.read():
                return ["%s does not name the C library source %s" % (label, wanted)]
    return []


def lintian_problems(deb):
    """Every lintian tag of error or warning level is a problem; so is an
    override that does not match (a warning too), and, of the info tags,
    a section the program does not need (.comment)."""
    run = subprocess.run(["lintian", "-I", "--no-tag-display-limit", deb],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    tags = [line for line in run.stdout.decode("utf-8", "replace").splitlines()
            if line[:2] in ("E:", "W:") or "binary-has-unneeded-section" in line]
    problems = ["lintian: " + t for t in tags]
    if run.returncode not in (0, 2) or (run.returncode != 0 and not tags):
        problems.append("lintian failed (%d): %s" % (run.returncode, run.stderr.decode()))
    return problems


def folder_entry_problems(tgz, members, top, scratch):
    """Every folder in the archive has an entry of its own: unpacked under a
    tight umask, a folder made only because a file lies in it would be
    private to the user who unpacked it."""
    problems = []
    folders = {m.name.rstrip("/") for m in members if m.isdir()}
    for m in members:
        parts = m.name.rstrip("/").split("/")
        for depth in range(1, len(parts)):
            parent = "/".join(parts[:depth])
            if parent not in folders:
                problems.append("no entry for folder %s/" % parent)
                folders.add(parent)
    target = os.path.join(scratch, "tgz-umask-077")
    os.makedirs(target)
    subprocess.run(["tar", "xzf", tgz, "-C", target], check=True,
                   preexec_fn=lambda: os.umask(0o077))
    mode = os.stat(os.path.join(target, top)).st_mode & 0o7777
    if mode != 0o755:
        problems.append("unpacked with umask 077, %s has mode %o, expected 755" % (top, mode))
    return problems


def check_posix(opts, out, scratch):
    problems = []
    deb = os.path.join(out, "keldro_%s_%s.deb" % (opts.version, opts.arch))
    tgz = os.path.join(out, "keldro-%s-linux-%s.tar.gz" % (opts.version, opts.arch))
    problems, libc_source = release_file_problems(
        out, [os.path.basename(deb), os.path.basename(tgz)], "%s-linux-%s" % (opts.version, opts.arch))
    if not os.path.exists(deb) or not os.path.exists(tgz):
        return problems

    #          field          value
    fields = {"Package": "keldro",
              "Version": opts.version,
              "Architecture": opts.arch,
              "Maintainer": MAINTAINER,
              "Section": "utils",
              "Priority": "optional"}
    for field, value in fields.items():
        got = subprocess.run(["dpkg-deb", "-f", deb, field], stdout=subprocess.PIPE,
                             check=True).stdout.decode().strip()
        if got != value:
            problems.append("%s: %r, expected %r" % (field, got, value))
    description = subprocess.run(["dpkg-deb", "-f", deb, "Description"],
                                 stdout=subprocess.PIPE, check=True).stdout.decode()
    if "KVL" not in description or len(description.splitlines()) < 2:
        problems.append("Description lacks a summary and a long text: %r" % description)
    depends = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], stdout=subprocess.PIPE,
                             check=True).stdout.decode().strip()
    if depends:
        problems.append("a static program depends on nothing, not %r" % depends)

    problems += ["deb: " + p for p in ar_header_problems(deb)]
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE,
                          check=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as archive:
        problems += ["deb: " + p for p in mode_problems(archive.getmembers(), "usr/bin/keldro")]
    root = os.path.join(scratch, "deb")
    subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
    files = {"usr/bin/keldro": (None, check_install.same),
             "usr/share/man/man1/keldro.1.gz": ("BUILT/keldro.1", gzip.decompress),
             "usr/share/doc/keldro/README.md": ("README.md", check_install.same),
             "usr/share/doc/keldro/LICENSE": ("LICENSE", check_install.same),
             "usr/share/doc/keldro/THIRD-PARTY-NOTICES.txt": (None, check_install.same),
             "usr/share/doc/keldro/copyright": (None, check_install.same),
             "usr/share/doc/keldro/changelog.gz": (None, check_install.same),
             "usr/share/lintian/overrides/keldro": ("dist/lintian-overrides", check_install.same),
             "usr/share/bash-completion/completions/keldro":
                 ("dist/bash-completion/keldro", check_install.same)}
    problems += ["deb: " + p for p in
                 check_install.compare_files(root, files, opts.source_dir, opts.build_dir)]
    for name in ("copyright", "THIRD-PARTY-NOTICES.txt"):
        problems += ["deb: " + p for p in names_problems(
            os.path.join(root, "usr/share/doc/keldro", name), name, libc_source)]
    problems += ["deb: " + p for p in lintian_problems(deb)]
    program = os.path.join(root, "usr/bin/keldro")
    if os.path.exists(program):
        with open(program, "rb") as f:
            deb_program = f.read()
        problems += ["deb: " + p for p in elf_problems(deb_program, opts.arch)]
        if not os.access(program, os.X_OK):
            problems.append("deb: usr/bin/keldro is not executable")
        problems += ["deb: " + p for p in
                     run_on_sample(program, opts.emulator, opts.source_dir, scratch, False)]

    with tarfile.open(tgz) as archive:
        names = archive.getnames()
        if names != sorted(names, key=lambda n: n.rstrip("/")):
            problems.append("tar.gz: members not sorted: %s" % names)
        problems += ["tar.gz: " + p for p in mode_problems(archive.getmembers(), "/bin/keldro")]
        archive.extractall(os.path.join(scratch, "tgz"))
        members = archive.getmembers()
    top = "keldro-%s-linux-%s/" % (opts.version, opts.arch)
    problems += ["tar.gz: " + p for p in folder_entry_problems(tgz, members, top, scratch)]
    files = {top + name[len("usr/"):]: value for name, value in files.items()}
    problems += ["tar.gz: " + p for p in
                 check_install.compare_files(os.path.join(scratch, "tgz"), files,
                                             opts.source_dir, opts.build_dir)]
    program = os.path.join(scratch, "tgz", top, "bin/keldro")
    if os.path.exists(program) and os.path.exists(os.path.join(root, "usr/bin/keldro")):
        with open(program, "rb") as f:
            if f.read() != deb_program:
                problems.append("tar.gz: bin/keldro differs from the .deb's")
    return problems


def from_crlf(data):
    return data.replace(b"\r\n", b"\n")


def check_windows(opts, out, scratch):
    name = "keldro-%s-%s.zip" % (opts.version, opts.arch)
    problems, libc_source = release_file_problems(out, [name], "%s-%s" % (opts.version, opts.arch))
    if not os.path.exists(os.path.join(out, name)):
        return problems
    with zipfile.ZipFile(os.path.join(out, name)) as archive:
        names = archive.namelist()
        if names != sorted(names):
            problems.append("zip: members not sorted: %s" % names)
        archive.extractall(os.path.join(scratch, "zip"))
    root = os.path.join(scratch, "zip")
    files = {name: (None, check_install.same) for name in check_install.LAYOUTS["windows"]}
    files["LICENSE.txt"] = ("LICENSE", from_crlf)
    problems += ["zip: " + p for p in check_install.compare_files(root, files, opts.source_dir,
                                                                 opts.build_dir)]
    for text in ("LICENSE.txt", "THIRD-PARTY-NOTICES.txt"):
        if os.path.exists(os.path.join(root, text)):
            with open(os.path.join(root, text), "rb") as f:
                data = f.read()
            if data.count(b"\n") != data.count(b"\r\n"):
                problems.append("zip: %s: lines do not all end in CR LF" % text)
    problems += ["zip: " + p for p in names_problems(
        os.path.join(root, "THIRD-PARTY-NOTICES.txt"), "THIRD-PARTY-NOTICES.txt", libc_source)]
    problems += ["zip: " + p for p in
                 check_install.windows_document_problems(root, opts.source_dir, opts.version)]
    for program, drop in (("KELDRO.EXE", False), ("KELDRO-DROP.EXE", True)):
        if os.path.exists(os.path.join(root, program)):
            problems += ["zip: %s: %s" % (program, p) for p in
                         run_on_sample(os.path.join(root, program), opts.emulator,
                                       opts.source_dir, scratch, True, drop)]
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--layout", choices=("posix", "windows"), required=True)
    parser.add_argument("--processor", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--emulator", default="")
    opts = parser.parse_args()
    opts.arch = ARCHITECTURES.get(opts.processor, (None, None))[opts.layout == "windows"]
    if not opts.arch:
        print("FAIL no package architecture known for processor %s" % opts.processor)
        return 1

    with tempfile.TemporaryDirectory(prefix="keldro-package-") as scratch:
        out = os.path.join(scratch, "out")
        # A builder's umask as tight as can be: the packages must not carry it.
        made = subprocess.run([opts.cpack, "--config",
                               os.path.join(opts.build_dir, "CPackConfig.cmake"), "-B", out],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              preexec_fn=lambda: os.umask(0o077))
        if made.returncode != 0:
            print("FAIL cpack failed:\n" + made.stdout.decode("utf-8", "replace"))
            return 1
        shutil.rmtree(os.path.join(out, "_CPack_Packages"), ignore_errors=True)
        check = check_windows if opts.layout == "windows" else check_posix
        problems = check(opts, out, scratch)
    for p in problems:
        print("FAIL " + p)
    if not problems:
        print("ok   %s packages for %s" % (opts.layout, opts.arch))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
