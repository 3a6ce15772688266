#!/usr/bin/env python3
"""keldro on real file systems: each one made in an image of its own,
mounted as a memory card or a disk would be, and the program run on it.

    fs_tests.py --program PATH [--only NAME ...]

ext4, ext3 and ext2 (no reservation of room), XFS and btrfs (copy-on-write)
through loop devices; tmpfs; FAT16 and FAT32 through fusefat, exFAT through
exfat-fuse and NTFS through ntfs-3g (FUSE, as a card is read where the
kernel has no driver for it). On each: a conversion and a replacement,
byte for byte; the copy into an old CSV whose group the user is not in,
where files have owners; a disk too full for the new lines, for them and
the copy, and for neither; a run interrupted part-way; a read-only mount.
On FAT, a folder with no entry to spare for a hidden file.

Needs root, loop devices and /dev/fuse. A file system this machine cannot
make or mount is a line "SKIPPED: ..." with the reason; everything else
must pass. Every mount is undone and every loop device let go in a
`finally`, and nothing is removed through a live mount.
"""
import argparse
import contextlib
import errno
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "cli"))
import kvlgen  # noqa: E402
from cli_tests import NO_CSV, NO_WRITE, reference_conversion, summary  # noqa: E402

NOBODY = 65534
MIB = 1 << 20

# 15,000 records of a boat track (7.3 MiB, 8 blocks as keldro reads
# them): a CSV of about 270 KB, large enough that a disk with no room for it
# still has room for a new file (XFS wants some 100 KB for that).
LOG = b"".join(kvlgen.track(15000, 7))
RECORDS, POINTS, CSV = reference_conversion(LOG)
OLD_CSV = b"1.00000,2.00000,3.0\r\n" * 2
DONE = summary(RECORDS, POINTS)


class Skipped(Exception):
    pass


def run(*command, check=True, **kw):
    """Runs a set-up command. @return its output; raises Skipped with what
    it said when it fails and `check` is "skip"."""
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)
    if done.returncode != 0 and check:
        said = " ".join(done.stdout.decode(errors="replace").split())[-300:]
        if check == "skip":
            raise Skipped("%s failed: %s" % (command[0], said))
        raise RuntimeError("%s failed (%d): %s" % (" ".join(command), done.returncode, said))
    return done.stdout.decode(errors="replace")


class FileSystem:
    """How one file system is made and mounted.

    owners: files have owners, groups and modes (the copy-into route)
    reserves: the copy into an old CSV can take its room first
    exact: its free space is what statvfs says, to the block
    """

    def __init__(self, name, size, make, mount, tools, owners, reserves, exact=True, fuse=False,
                 loop=False):
        self.name, self.size, self.make, self.mount = name, size, make, mount
        self.tools, self.owners, self.reserves, self.exact = tools, owners, reserves, exact
        self.fuse, self.loop = fuse, loop


FILE_SYSTEMS = [
    FileSystem("ext4", 16 * MIB, ["mkfs.ext4", "-q", "-F", "-m", "0"], ["mount", "-o", "loop"],
               ["mkfs.ext4"], owners=True, reserves=True),
    # ext2 and ext3 refuse a reservation that keeps the size (their files
    # have no extents): no copy into them, and a refusal that touches the
    # old CSV's time (ext3).
    FileSystem("ext3", 16 * MIB, ["mkfs.ext3", "-q", "-F", "-m", "0"], ["mount", "-o", "loop"],
               ["mkfs.ext3"], owners=True, reserves=False),
    FileSystem("ext2", 16 * MIB, ["mkfs.ext2", "-q", "-F", "-m", "0"], ["mount", "-o", "loop"],
               ["mkfs.ext2"], owners=True, reserves=False),
    # mkfs.xfs refuses under 300 MB; the image is sparse.
    FileSystem("xfs", 300 * MIB, ["mkfs.xfs", "-q", "-f"], ["mount", "-o", "loop"],
               ["mkfs.xfs"], owners=True, reserves=True),
    # Copy-on-write: an overwrite needs new room, and free space is an
    # estimate. Never copied into.
    FileSystem("btrfs", 128 * MIB, ["mkfs.btrfs", "-q", "-f"], ["mount", "-o", "loop"],
               ["mkfs.btrfs"], owners=True, reserves=False, exact=False),
    FileSystem("tmpfs", 16 * MIB, None, None, [], owners=True, reserves=True),
    FileSystem("fat16", 32 * MIB, ["mkfs.vfat", "-F", "16", "-r", "512"], ["fusefat", "-o", "rw+"],
               ["mkfs.vfat", "fusefat"], owners=False, reserves=False, fuse=True),
    # fusefat's free count on FAT32 lags behind what is written.
    FileSystem("fat32", 64 * MIB, ["mkfs.vfat", "-F", "32", "-s", "1"], ["fusefat", "-o", "rw+"],
               ["mkfs.vfat", "fusefat"], owners=False, reserves=False, exact=False, fuse=True),
    FileSystem("exfat", 32 * MIB, ["mkfs.exfat"], ["mount.exfat-fuse"],
               ["mkfs.exfat", "mount.exfat-fuse"], owners=False, reserves=False, fuse=True,
               loop=True),
    # With -o permissions files have owners, groups and modes; no
    # reservation through FUSE.
    FileSystem("ntfs", 32 * MIB, ["mkntfs", "-F", "-Q", "-q"], ["ntfs-3g", "-o", "permissions"],
               ["mkntfs", "ntfs-3g"], owners=True, reserves=False, exact=False, fuse=True),
]


def unmount(path, image=None):
    """Unmounts `path`; a FUSE driver that no longer answers (given its
    `image`) is killed, and its mount let go."""
    for attempt in range(50):
        if path not in mounts_under(path):
            return
        try:
            if subprocess.run(["umount", path], stderr=subprocess.DEVNULL,
                              timeout=10).returncode == 0:
                continue
        except subprocess.TimeoutExpired:
            break
        time.sleep(0.1)  # a FUSE driver still writing its last blocks
    if image:
        subprocess.run(["pkill", "-KILL", "-f", image])
    subprocess.run(["umount", "-l", path])


@contextlib.contextmanager
def mounted(fs, work, read_only=False, image=None, image_name=None):
    """Makes `fs` in an image under `work` (or takes `image`) and mounts
    it; yields (mount point, image). Unmounted and let go afterwards."""
    point = os.path.join(work, "mnt")
    os.makedirs(point, exist_ok=True)
    loop = None
    try:
        if fs.name == "tmpfs":
            options = "size=%d,mode=0755%s" % (fs.size, ",ro" if read_only else "")
            run("mount", "-t", "tmpfs", "-o", options, "tmpfs", point, check="skip")
            yield point, None
            return
        if image is None:
            image = os.path.join(work, (image_name or fs.name) + ".img")
            with open(image, "wb") as f:
                f.truncate(fs.size)
            run(*fs.make, image, check="skip")
        device = image
        if fs.loop:
            loop = run("losetup", "-f", "--show", image, check="skip").strip()
            device = loop
        command = list(fs.mount)
        if read_only:
            command = (["mount", "-o", "loop,ro"] if command[:1] == ["mount"]
                       else command[:1] + ["-o", "ro"])
        run(*command, device, point, check="skip")
        if not read_only:
            with contextlib.suppress(OSError):  # FAT keeps no modes
                os.chmod(point, 0o755)
        yield point, image
    finally:
        unmount(point, image if fs.fuse else None)
        if loop:
            subprocess.run(["losetup", "-d", loop])
        if image_name and image:
            os.remove(image)


def free_bytes(path):
    # f_bavail: on fusefat FAT32 f_blocks is 0, "unknown", not "full".
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def leave_free(point, wanted):
    """Fills the file system at `point` with a ballast file until about
    `wanted` bytes stay free."""
    ballast = os.path.join(point, "BALLAST")
    with open(ballast, "ab") as f:
        for _ in range(8):
            f.flush()
            os.fsync(f.fileno())
            os.sync()
            extra = free_bytes(point) - wanted
            if abs(extra) < 8192:
                break
            if extra > 0:
                zeros = bytes(min(extra, 4 * MIB))
                while extra > 0:
                    try:
                        extra -= f.write(zeros[:min(extra, len(zeros))])
                        f.flush()
                    except OSError as e:
                        if e.errno != errno.ENOSPC:
                            raise
                        break
            else:
                f.truncate(max(0, f.tell() + extra))
                f.seek(0, os.SEEK_END)


def files_in(folder):
    found = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            found[name] = f.read()
    return found


def unfinished(name):
    return name.startswith("KL") and 4 <= len(name) <= 8 and name[2:].isalnum() \
        and name == name.upper()


class Checks:
    def __init__(self, fs_name):
        self.fs_name, self.failures, self.count = fs_name, [], 0

    def expect(self, what, got, wanted):
        self.count += 1
        if got != wanted:
            shown = lambda v: repr(v) if len(repr(v)) < 200 else repr(v)[:200] + "..."
            self.failures.append("%s: %s\n      expected %s\n           got %s"
                                 % (self.fs_name, what, shown(wanted), shown(got)))


def keldro(program, folder, name="T", as_nobody=False, strace=None):
    command = [program, name]
    if strace:
        output = [] if "-o" in strace else ["-o", "/dev/null"]
        command = ["strace", "-f", "-qq"] + output + strace + ["--"] + command
    if as_nobody:
        command = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                   "--clear-groups"] + command
    # strace's own complaints go nowhere; keldro writes nothing there.
    return subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, start_new_session=True,
                            stderr=subprocess.DEVNULL if strace else None)


def converted(program, folder, **kw):
    """What a run printed; b"(hung)" when it had not ended after a minute
    (a file system driver that stopped answering)."""
    proc = keldro(program, folder, **kw)
    try:
        out, _ = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        return b"(hung)"
    return out


def folder_in(point, name, owner=None):
    folder = os.path.join(point, name)
    os.mkdir(folder)
    if owner is not None:
        os.chown(folder, owner, owner)
    return folder


def put(path, data, owner=None, group=None, mode=None):
    with open(path, "wb") as f:
        f.write(data)
    if owner is not None:
        os.chown(path, owner, group)
    if mode is not None:
        os.chmod(path, mode)


def check_conversion(checks, program, point):
    """A new CSV, then the same run again over it."""
    folder = folder_in(point, "NEW")
    put(os.path.join(folder, "T.KVL"), LOG)
    checks.expect("new CSV: stdout", converted(program, folder), DONE)
    checks.expect("new CSV: files", files_in(folder), {"T.KVL": LOG, "T.CSV": CSV})
    put(os.path.join(folder, "T.CSV"), OLD_CSV)
    checks.expect("replaced: stdout", converted(program, folder), DONE)
    checks.expect("replaced: files", files_in(folder), {"T.KVL": LOG, "T.CSV": CSV})
    shutil.rmtree(folder)


def old_csv_for_copy(point, name):
    """A folder of nobody's with a log and an old CSV that nobody owns and
    whose group (root's) nobody is not in: a new file cannot be given it."""
    folder = folder_in(point, name, owner=NOBODY)
    put(os.path.join(folder, "T.KVL"), LOG, NOBODY, NOBODY)
    put(os.path.join(folder, "T.CSV"), OLD_CSV, NOBODY, 0, 0o664)
    os.utime(os.path.join(folder, "T.CSV"), (OLD_TIME, OLD_TIME))
    return folder


# When the old CSV of the copy-into route was last changed (2020-01-01):
# a copy refused or not begun leaves that too as it was.
OLD_TIME = 1577836800


def check_copy_into(checks, fs, program, point):
    folder = old_csv_for_copy(point, "COPY")
    csv = os.path.join(folder, "T.CSV")
    inode = os.stat(csv).st_ino
    trace = os.path.join(os.path.dirname(point), "fallocate.trace")
    open(trace, "w").close()
    os.chmod(trace, 0o666)
    out = converted(program, folder, as_nobody=True,
                    strace=["-e", "trace=fallocate", "-o", trace] if TRACING else None)
    after = os.stat(csv)
    if fs.name == "xfs" and TRACING:
        # Blocks shared with a copy (reflink) are given blocks of their own.
        with open(trace) as f:
            checks.expect("copy into: reserved and unshared",
                          "FALLOC_FL_KEEP_SIZE|FALLOC_FL_UNSHARE_RANGE" in f.read(), True)
    if fs.reserves:
        checks.expect("copy into: stdout", out, DONE)
        checks.expect("copy into: files", files_in(folder), {"T.KVL": LOG, "T.CSV": CSV})
    else:
        # No room can be reserved for certain: the old CSV stays as it was,
        # the new lines whole beside it.
        checks.expect("copy into, no reservation: stdout", out, NO_WRITE)
        left = {k: v for k, v in files_in(folder).items() if unfinished(k)}
        checks.expect("copy into, no reservation: the new lines kept", list(left.values()), [CSV])
        checks.expect("copy into, no reservation: old CSV", files_in(folder).get("T.CSV"),
                      OLD_CSV)
        checks.expect("copy into, no reservation: old CSV's time", after.st_mtime, OLD_TIME)
    checks.expect("copy into: inode, owner, group, mode",
                  (after.st_ino, after.st_uid, after.st_gid, after.st_mode & 0o7777),
                  (inode, NOBODY, 0, 0o664))
    shutil.rmtree(folder)


# How much room a full-disk case leaves: none for the new lines; room for
# them but not for them and the copy into the old CSV; room for both.
SPACINGS = [("no room for the new lines", len(CSV) // 2),
            ("room for the new lines only", len(CSV) * 3 // 2),
            ("room for both", len(CSV) * 3 + 256 * 1024)]


def check_full_disk(checks, fs, program, work):
    # Each on a file system of its own, made for it: fusefat spins for ever
    # on a write that fills a disk where files were removed before.
    spacings = [(what, free, False) for what, free in SPACINGS]
    if fs.name == "xfs":
        # A copy of the old CSV made by cp shares its blocks (reflink): an
        # overwrite needs blocks of its own, which a plain reservation of
        # blocks already there does not take.
        spacings.append((SPACINGS[1][0], SPACINGS[1][1], True))
    for n, (what, free, shared) in enumerate(spacings):
        with mounted(fs, work, image_name="full%d" % n) as (point, _):
            check_spacing(checks, fs, program, point, what, free, shared)


def check_spacing(checks, fs, program, point, what, free, shared):
    copy = fs.owners
    folder = old_csv_for_copy(point, "FULL") if copy else folder_in(point, "FULL")
    old = OLD_CSV
    if not copy:
        put(os.path.join(folder, "T.KVL"), LOG)
        put(os.path.join(folder, "T.CSV"), OLD_CSV)
    if shared:
        # Longer than the new lines, and shared with a copy of it.
        old = OLD_CSV * (2 * len(CSV) // len(OLD_CSV))
        put(os.path.join(folder, "T.CSV"), old, NOBODY, 0, 0o664)
        run("cp", "--reflink=always", os.path.join(folder, "T.CSV"),
            os.path.join(folder, "T.BAK"))
        what += ", the old CSV's blocks shared with a copy"
    leave_free(point, free)
    out = converted(program, folder, as_nobody=copy)
    files = files_in(folder)
    left = [v for k, v in files.items() if unfinished(k)]
    label = "%s (%d KB free)" % (what, free // 1024)
    if shared:
        checks.expect(label + ": the copy of the old CSV", files.get("T.BAK"), old)
    # Whatever the room: the old CSV is replaced whole or stays as it
    # was, and any new lines left beside it are whole. No room for a
    # new file at all is found before the log is read.
    if out == DONE:
        checks.expect(label + ": CSV", files.get("T.CSV"), CSV)
        checks.expect(label + ": nothing left beside it", left, [])
    elif out == NO_CSV:
        checks.expect(label + ": old CSV", files.get("T.CSV"), old)
        checks.expect(label + ": nothing left beside it", left, [])
    else:
        checks.expect(label + ": stdout", out, NO_WRITE)
        checks.expect(label + ": old CSV", files.get("T.CSV"), old)
        if copy and not shared:
            checks.expect(label + ": old CSV's time",
                          os.stat(os.path.join(folder, "T.CSV")).st_mtime, OLD_TIME)
        checks.expect(label + ": lines left beside it", [v == CSV for v in left],
                      [True] * len(left))
    if fs.exact:
        # Where the free space is known to the block, the outcome is too: a
        # copy needs room for the new lines and for itself, and a file
        # system that reserves.
        needed = SPACINGS[2][1] if copy else SPACINGS[1][1]
        checks.expect(label + ": converted", out == DONE,
                      free >= needed and (fs.reserves or not copy))
        if copy and free == SPACINGS[1][1]:
            # The new lines were written whole; only the copy had no room.
            checks.expect(label + ": stdout", out, NO_WRITE)


def check_interrupted(checks, program, point):
    """Ctrl+C part-way, once the unfinished file is made: an old CSV stays
    as it was and nothing is left beside it; with none before, the whole
    lines written so far, if any, are the CSV. Each block of the log is
    read 0.3 s late, so that the run is caught part-way."""
    for old in (True, False):
        folder = folder_in(point, "INTR")
        put(os.path.join(folder, "T.KVL"), LOG)
        if old:
            put(os.path.join(folder, "T.CSV"), OLD_CSV)
        proc = keldro(program, folder, strace=["-e", "inject=pread64,read:delay_enter=300000"])
        deadline = time.monotonic() + 30
        seen = False
        while time.monotonic() < deadline and not seen:
            seen = any(unfinished(n) for n in os.listdir(folder))
            time.sleep(0.02)
        # The program itself, not strace: the one child of strace.
        children = open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)).read().split()
        os.kill(int(children[0]) if children else proc.pid, signal.SIGINT)
        out, _ = proc.communicate(timeout=60)
        files = files_in(folder)
        what = "interrupted, %s" % ("old CSV" if old else "no CSV")
        checks.expect(what + ": caught part-way", seen, True)
        checks.expect(what + ": stdout", out, b"")
        checks.expect(what + ": nothing beside the CSV",
                      [n for n in files if n not in ("T.CSV", "T.KVL")], [])
        csv = files.get("T.CSV", b"")
        if old:
            checks.expect(what + ": old CSV", csv, OLD_CSV)
        else:
            # None, where no line was written yet.
            checks.expect(what + ": whole lines, a start of the CSV",
                          csv == b"" or (csv.endswith(b"\n") and CSV.startswith(csv)
                                         and len(csv) < len(CSV)), True)
        shutil.rmtree(folder)


def check_full_folder(checks, program, point):
    """FAT's root folder has a fixed number of entries. With one left for
    the unfinished file, the old CSV must not need another to be renamed
    over (a FUSE driver hides a file still open under a new name)."""
    put(os.path.join(point, "T.KVL"), LOG)
    put(os.path.join(point, "T.CSV"), OLD_CSV)
    spare = []
    for n in range(4096):
        path = os.path.join(point, "F%d" % n)
        try:
            open(path, "xb").close()
        except OSError as e:
            if e.errno not in (errno.ENOSPC, errno.EPERM):  # fusefat says EPERM
                raise
            break
        spare.append(path)
    os.remove(spare.pop())
    out = converted(program, point)
    files = {k: v for k, v in files_in(point).items() if not k.startswith("F")}
    checks.expect("full root folder: stdout", out, DONE)
    checks.expect("full root folder: files", files, {"T.KVL": LOG, "T.CSV": CSV})


def check_read_only(checks, fs, program, work, image):
    if fs.name == "tmpfs":
        return  # a read-only tmpfs is empty: nothing to convert
    with mounted(fs, work, image=image) as (point, _):
        folder = folder_in(point, "RO")
        put(os.path.join(folder, "T.KVL"), LOG)
        put(os.path.join(folder, "T.CSV"), OLD_CSV)
    with mounted(fs, work, read_only=True, image=image) as (point, _):
        folder = os.path.join(point, "RO")
        checks.expect("read-only: stdout", converted(program, folder), NO_CSV)
        checks.expect("read-only: files", files_in(folder), {"T.KVL": LOG, "T.CSV": OLD_CSV})


def test_file_system(fs, program, work, checks):
    missing = [t for t in fs.tools if shutil.which(t) is None]
    if missing:
        raise Skipped("%s not installed" % ", ".join(missing))
    with mounted(fs, work) as (point, image):
        check_conversion(checks, program, point)
        if fs.owners:
            check_copy_into(checks, fs, program, point)
        if TRACING:
            check_interrupted(checks, program, point)
    check_full_disk(checks, fs, program, work)
    if fs.name == "fat16":
        small_root = FileSystem("fat16-root", fs.size, ["mkfs.vfat", "-F", "16", "-r", "16"],
                                fs.mount, fs.tools, owners=False, reserves=False, fuse=True)
        with mounted(small_root, work) as (point, _):
            check_full_folder(checks, program, point)
    check_read_only(checks, fs, program, work, image)


def mounts_under(folder):
    """The mount points at or below `folder`, live or dead (a FUSE driver
    that ended leaves its mount point unreadable), from the kernel's list."""
    found = []
    with open("/proc/self/mounts") as f:
        for line in f:
            point = line.split()[1].replace("\\040", " ")
            if point == folder or point.startswith(folder + "/"):
                found.append(point)
    return found


def machine_reason():
    if os.geteuid() != 0:
        return "needs root, to mount file systems"
    if not os.path.exists("/dev/loop-control"):
        return "no loop devices here"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse here"
    if shutil.which("strace") is None or shutil.which("setpriv") is None:
        return "needs strace and setpriv"
    return None


def can_trace():
    """Whether strace may trace here (a container may forbid ptrace)."""
    return subprocess.run(["strace", "-o", "/dev/null", "true"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


# Whether runs can be slowed to be interrupted part-way; set in main().
TRACING = True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--only", nargs="*")
    args = parser.parse_args()
    reason = machine_reason()
    if reason:
        print("SKIPPED: every file-system image: %s" % reason)
        return 0
    global TRACING
    TRACING = can_trace()
    # A polite kill or a closed terminal still unmounts (the `finally`).
    for signal_number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signal_number, lambda number, frame: sys.exit(128 + number))
    if not TRACING:
        print("SKIPPED: runs interrupted part-way on each file system: strace may not trace here")
    failures, ran = [], []
    work = tempfile.mkdtemp(prefix="keldro-fs-")
    os.chmod(work, 0o755)  # user nobody reaches the mounts and the program
    try:
        program = os.path.join(work, "keldro")
        shutil.copy(args.program, program)
        os.chmod(program, 0o755)
        for fs in FILE_SYSTEMS:
            if args.only and fs.name not in args.only:
                continue
            started = time.monotonic()
            fs_work = os.path.join(work, fs.name)
            os.mkdir(fs_work)
            os.chmod(fs_work, 0o755)
            checks = Checks(fs.name)
            try:
                test_file_system(fs, program, fs_work, checks)
            except Skipped as e:
                if checks.count == 0:
                    print("SKIPPED: %s: %s" % (fs.name, e))
                    continue
                # Made and mounted once already: a failure, not this machine.
                checks.failures.append("%s: %s" % (fs.name, e))
            failures += checks.failures
            ran.append(fs.name)
            print("%-6s %3d checks, %d failed, %.1f s"
                  % (fs.name, checks.count, len(checks.failures), time.monotonic() - started))
            sys.stdout.flush()
    finally:
        for point in mounts_under(work):
            unmount(point)
        if mounts_under(work):
            print("left mounted, and so not removed: %s" % work)
        else:
            shutil.rmtree(work)
    for failure in failures:
        print("FAILED: " + failure)
    print("%d file systems: %s" % (len(ran), " ".join(ran)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
