#!/usr/bin/env python3
"""End-to-end cases for the keldro program.

Each case lays out a scratch folder, runs the program there with the given
arguments and checks three things byte for byte: what it printed on standard
output, its exit status (always 0) and every file left in the folder.

    cli_tests.py --list [--target posix|windows]
    cli_tests.py --case NAME --program PATH [--emulator CMD] [--target ...]
    cli_tests.py --all --program PATH [--emulator CMD] [--target ...]

The windows target runs the same table against KELDRO.EXE (usually under an
emulator such as wine); its console text ends lines with CR LF.

A case that needs what this machine cannot give (root, a mount) prints a
SKIPPED line saying why and counts as passed.
"""
import argparse
import errno
import os
import re
import resource
import shlex
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import kvlgen  # noqa: E402


def version_text():
    """The version as the banner shows it ("1.00" for 1.0.0), from the one
    place it is set: project() in CMakeLists.txt."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")
    with open(path) as f:
        found = re.search(r"project\(keldro VERSION (\d+)\.(\d+)\.\d+", f.read())
    return "%s.%02d" % (found.group(1), int(found.group(2)))


BANNER = (b"Zelmar KVL data --> Plumora CSV data conversion  Ver%s\n"
          b"Usage: KELDRO ***.KVL \n" % version_text().encode("ascii"))
TOO_MANY = b"Too many option!\n"
NO_KVL = b"Can't open .KVL file!\n"
NO_CSV = b"Can't open .CSV file!\n"
NO_READ = b"Can't read .KVL file!\n"
NO_WRITE = b"Can't write .CSV file!\n"


def summary(records, points):
    return b"data number %d\nvalid data %d\n" % (records, points)


# Fixes used across the cases, with the CSV line each one must give.
A = dict(depth=123, lat=2107407, lon=8372593)
A_LINE = b"35.12345,139.54322,12.3\r\n"
B = dict(depth=10, lat=-3, lon=0)
B_LINE = b"-0.00005,0.00000,1.0\r\n"
C = dict(depth=10000, lat=-5400000, lon=10800000)
C_LINE = b"-90.00000,180.00000,1000.0\r\n"
OLD_CSV = b"1.00000,2.00000,3.0\r\n" * 5  # the lines of an earlier run
INVALID_DEPTH = dict(A, depth=9)
INVALID_LAT = dict(A, lat=5400001)
INVALID_LON = dict(A, lon=-10800001)


class Dir:
    """A directory in the scratch folder. `locked`: once everything is laid
    out, no entry can be made in it or removed from it, though its files
    can still be written (mode 0555 and, for root, who ignores permissions,
    the immutable attribute)."""

    def __init__(self, locked=False):
        self.locked = locked


class Link:
    """A symbolic link to `target`."""

    def __init__(self, target):
        self.target = target


class Fifo:
    """A named pipe; the case's `during` writes the log into it."""


class HardLink:
    """A second name for the file `target` (laid out before it)."""

    def __init__(self, target):
        self.target = target


class Sparse:
    """A sparse file of `size` bytes holding `records` {index: bytes}."""

    def __init__(self, size, records):
        self.size = size
        self.records = records


class Tmpfs:
    """A folder that is a tmpfs of `size` bytes and `inodes` inodes, mounted
    for the case (root only: elsewhere the case is skipped), laid out
    before what goes in it. `no_inode_left`: once everything is laid out,
    empty files named spareN take every inode still free, so that no file
    can be made in it."""

    def __init__(self, size, inodes=64, no_inode_left=False):
        self.size = size
        self.inodes = inodes
        self.no_inode_left = no_inode_left


class Skipped(Exception):
    """Raised by a case that cannot run on this machine; says why."""


class ReadOnly:
    """A file that cannot be written: no write permission and, for root,
    who ignores permissions, the immutable attribute."""

    def __init__(self, content):
        self.content = content


class Untouched:
    """After a run: the file is still as the case laid it out."""


class Size:
    """After a run: a file of exactly `size` bytes."""

    def __init__(self, size):
        self.size = size


class Mode:
    """After a run: a file holding `content` with permission bits `mode`."""

    def __init__(self, content, mode):
        self.content = content
        self.mode = mode


class Check:
    """After a run: a file whose content passes `test(content, stdout)`,
    where stdout is what the program printed (for a race, whose outcome
    decides the content); `what` says what it must hold."""

    def __init__(self, what, test):
        self.what = what
        self.test = test


class OneOf:
    """Standard output that may be any of `choices`: for a race with
    another program, where each is a correct outcome."""

    def __init__(self, *choices):
        self.choices = choices


SCRATCH = "{scratch}"
# Each case's folder: the prefix, then the 8 random characters of mkdtemp.
# A case that counts the characters of a whole path counts on its length.
SCRATCH_PREFIX = "keldro-cli-"
SCRATCH_PATTERN = os.path.join(tempfile.gettempdir(), SCRATCH_PREFIX + "12345678")


def windows_path(path):
    """The name Wine gives a Unix path: drive Z: is the Unix root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# The name of an unfinished file beside trip.CSV: "KL" and six capitals or
# digits.
UNFINISHED = r"KL[0-9A-Z]{6}$"
PROGRAM = "{program}"


class Case:
    def __init__(self, name, args, stdout, setup=None, after=None, target="all",
                 timeout=120, batch=None, file_size_limit=None, during=None,
                 stdout_closed=False, files_may_change=(), umask=None, killed_by=None,
                 leftover=None, ignored=()):
        self.name = name
        self.args = args  # "{scratch}" stands for the folder's absolute path
        # Windows only: command lines run from a .bat file by cmd, so that the
        # C runtime splits a literal command line; "{program}" is the program.
        self.batch = batch
        self.file_size_limit = file_size_limit  # bytes a process may write to a file
        # Called while the program runs, with the folder and, as keywords,
        # proc (the program), command and cwd (to start another run); may
        # return failures of its own.
        self.during = during
        self.stdout_closed = stdout_closed  # nobody reads what the program prints
        self.files_may_change = files_may_change  # not compared after a race
        self.umask = umask  # the program's umask, when it matters
        self.killed_by = killed_by  # the signal `during` ends the program with
        self.leftover = leftover  # a regular expression: a new file it may leave
        # Signals the program starts with ignored, as nohup or a shell's
        # background job starts it.
        self.ignored = ignored
        self.stdout = stdout
        self.setup = setup or {}
        self.after = after or {}
        self.target = target  # "all", "posix" (Linux special files) or "windows"
        self.timeout = timeout


def short_final_record(kept, depth_valid):
    """A whole record A, then `kept` bytes of a record B (or of an invalid-
    depth record). Returns the log bytes."""
    last = kvlgen.record(**(B if depth_valid else INVALID_DEPTH))
    return kvlgen.log(A) + last[:kept]


TWO_GIB = 2 ** 31
SPARSE_RECORDS = 5 * 2 ** 29 // 512  # a log of 2.5 GiB
FOUR_GIB = 2 ** 32
HUGE_RECORDS = 9 * 2 ** 29 // 512  # a log of 4.5 GiB
BIG_RECORDS = 2 ** 19  # 256 MiB of alternating fixes A, B: every record a point


def reference_conversion(data):
    """(records, points, CSV bytes) for a log, read the plain way: the whole
    file in memory, printf-style formatting."""
    records, points, lines, last = 0, 0, [], None
    at = 0
    while at + 74 <= len(data):
        depth = struct.unpack_from("<H", data, at + 72)[0]
        if 10 <= depth <= 10000:
            if at + 112 > len(data):
                break
            lon, lat = struct.unpack_from("<ii", data, at + 104)
            fix = (lat, lon, depth)
            if (abs(lat) <= 5400000 and abs(lon) <= 10800000 and fix != last):
                lines.append(b"%.5f,%.5f,%.1f\r\n" % (lat / 60000, lon / 60000, depth / 10))
                last = fix
                points += 1
        records += 1
        at += 512
    return records, points, b"".join(lines)


# A boat track with a last record cut short inside its latitude, as the
# pipe cases send it.
PIPE_LOG = b"".join(kvlgen.track(5000, 11)) + kvlgen.record(**A)[:111]
PIPE_RECORDS, PIPE_POINTS, PIPE_CSV = reference_conversion(PIPE_LOG)


def wait_for_unfinished(scratch, proc, folder="", with_lines=True, timeout=60):
    """Waits until the program has made its unfinished file in `folder` and,
    `with_lines`, written lines to it: the run is then under way, with or
    without lines on the disk. @return failures (the program ended first,
    or never got there)."""
    where = os.path.join(scratch, folder)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for entry in os.scandir(where):
            if re.match(UNFINISHED, entry.name):
                try:
                    if entry.stat().st_size > 0 or not with_lines:
                        return []
                except FileNotFoundError:  # renamed or removed meanwhile
                    pass
        if proc.poll() is not None:
            return ["the program ended before it %s an unfinished file"
                    % ("wrote lines to" if with_lines else "made")]
        time.sleep(0.002)
    return ["no unfinished file %s after %d s" % ("with lines" if with_lines else "made", timeout)]


def feed_pipe(scratch, proc=None, name="trip.KVL", data=PIPE_LOG, piece=1000, stop=None,
              sent=None, with_lines=True, then_rest=False, **kw):
    """Writes `data` into the named pipe in pieces that straddle records, as
    `cat` from a slow card would, once the program has opened it. With
    `stop`, a signal: only the first `sent` bytes (half by default), then,
    once the program has written lines to its unfinished file (or, without
    `with_lines`, made it), the signal, as Ctrl+C or kill would; then, with
    `then_rest`, the rest, else nothing more until the program ends.
    @return failures of its own."""
    path = os.path.join(scratch, name)
    deadline = time.monotonic() + 60
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as e:  # ENXIO: nobody has opened it for reading yet
            if e.errno != errno.ENXIO or time.monotonic() > deadline:
                return []
            time.sleep(0.005)
    os.set_blocking(fd, True)
    failures = []
    if stop:
        cut = len(data) // 2 if sent is None else sent
        data, rest = data[:cut], data[cut:]
    try:
        for at in range(0, len(data), piece):
            os.write(fd, data[at:at + piece])
        if stop:
            failures = wait_for_unfinished(scratch, proc, os.path.dirname(name), with_lines)
            proc.send_signal(stop)
            if then_rest:
                for at in range(0, len(rest), piece):
                    os.write(fd, rest[at:at + piece])
            else:
                proc.wait(timeout=60)
    except BrokenPipeError:
        pass  # the program stopped reading; its output tells why
    finally:
        os.close(fd)
    return failures


# A log long enough that the program has written lines to the disk by the
# time half of it has gone down the pipe.
def interrupt_log():
    return b"".join(kvlgen.track(60000, 5))


def interrupt(signal_number, name="trip.KVL", **options):
    """A `during`: the interrupt log down the pipe `name`, then the signal,
    as feed_pipe does it with `options`."""
    return lambda scratch, proc, **kw: feed_pipe(scratch, proc, name=name, data=interrupt_log(),
                                                 stop=signal_number, **options)


def first_lines_of_interrupt_log(content, stdout):
    """Some whole lines, as many as reached the disk, and the right ones."""
    expected = reference_conversion(interrupt_log())[2]
    return content != b"" and content.endswith(b"\n") and expected.startswith(content)


def lines_of(*fixes):
    """A Check: the file holds whole lines of the given fixes in turn, as
    many as the run wrote (any number)."""
    def test(content, stdout):
        pattern = b"".join(fixes)
        whole = pattern * (len(content) // len(pattern) + 1)
        return whole.startswith(content) and (content == b"" or content.endswith(b"\n"))
    return Check("whole lines of %r in turn" % (fixes,), test)


def fill_up_log():
    """A log whose CSV is over 300000 bytes, to fill up small disks."""
    return b"".join(kvlgen.track(20000))


def first_whole_lines(at_least, below):
    """A Check: the first lines of fill_up_log's CSV, whole, at least
    `at_least` bytes and fewer than `below`: all that fitted."""
    def test(content, stdout):
        expected = reference_conversion(fill_up_log())[2]
        return (at_least <= len(content) < below and content.endswith(b"\r\n") and
                expected.startswith(content))
    return Check("the log's first lines, whole, %d to %d bytes" % (at_least, below - 1), test)


TWO_RUNS_RECORDS = 2 * 10 ** 5  # 100 MB of alternating fixes A, B: a run takes a while


def second_run(stdout):
    """A `during`: once the program has made its unfinished file, the same
    command again from the same folder, run to its end. @return failures of
    that run: it must print `stdout` and end with status 0."""
    def during(scratch, proc, command, cwd, **kw):
        failures = wait_for_unfinished(scratch, proc, with_lines=False)
        second = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, timeout=120)
        if second.stdout != stdout:
            failures.append("second run's stdout: expected %r\n          got %r"
                            % (stdout, second.stdout))
        if second.returncode != 0:
            failures.append("second run's exit status %d, expected 0" % second.returncode)
        return failures
    return during


def cut_log_soon(scratch, **kw):
    """Cuts the 256 MiB log to 1 MiB while the program reads it."""
    time.sleep(0.01)
    os.truncate(os.path.join(scratch, "trip.KVL"), 1 << 20)


CASES = [
    # --- arguments -----------------------------------------------------
    Case("no_argument", [], BANNER),
    Case("two_arguments", ["trip", "trip"], TOO_MANY,
         setup={"trip.KVL": kvlgen.log(A)}, after={"trip.KVL": Untouched}),
    Case("three_arguments", ["a", "b", "c"], TOO_MANY),
    Case("empty_argument", [""], summary(1, 1),
         setup={".KVL": kvlgen.log(A)}, after={".CSV": A_LINE}),
    Case("name_with_blanks", ["my trip.kvl"], summary(1, 1),
         setup={"my trip.KVL": kvlgen.log(A)}, after={"my trip.CSV": A_LINE}),

    # --- opening -------------------------------------------------------
    Case("missing_log", ["trip"], NO_KVL),
    Case("wildcard_is_not_expanded", ["*.kvl"], NO_KVL,
         setup={"a.KVL": kvlgen.log(A), "b.KVL": kvlgen.log(A)}),
    Case("log_is_a_directory", ["trip"], NO_KVL, setup={"trip.KVL": Dir()}),
    Case("csv_is_a_directory", ["trip"], NO_CSV,
         setup={"trip.KVL": kvlgen.log(A), "trip.CSV": Dir()}),
    Case("csv_is_a_link_to_the_log", ["trip"], NO_CSV, target="posix",
         setup={"trip.KVL": kvlgen.log(A, B), "trip.CSV": Link("trip.KVL")},
         after={"trip.KVL": Untouched}),
    Case("csv_is_a_hard_link_to_the_log", ["trip"], NO_CSV,
         setup={"trip.KVL": kvlgen.log(A, B), "trip.CSV": HardLink("trip.KVL")},
         after={"trip.KVL": Untouched}),
    Case("extension_is_replaced", ["trip.txt"], summary(1, 1),
         setup={"trip.KVL": kvlgen.log(A), "trip.txt": b"not a log"},
         after={"trip.CSV": A_LINE}),
    Case("lower_case_extension_reads_upper", ["trip.kvl"], summary(1, 1),
         setup={"trip.KVL": kvlgen.log(A)}, after={"trip.CSV": A_LINE}),
    # A log copied as trip.kvl on a case-sensitive file system: the one
    # file whose extension differs only in case is read; the CSV is still
    # trip.CSV. Two such files and no trip.KVL: which was meant is unknown.
    Case("log_with_lower_case_extension", ["trip"], summary(1, 1), target="posix",
         setup={"trip.kvl": kvlgen.log(A)}, after={"trip.CSV": A_LINE}),
    Case("log_with_mixed_case_extension_in_folder", ["logs\\trip.kvl"], summary(1, 1),
         target="posix", setup={"logs": Dir(), "logs/trip.kVl": kvlgen.log(A)},
         after={"logs/trip.CSV": A_LINE}),
    Case("exact_extension_read_before_other_case", ["trip"], summary(1, 1), target="posix",
         setup={"trip.KVL": kvlgen.log(A), "trip.kvl": kvlgen.log(B)},
         after={"trip.CSV": A_LINE}),
    Case("two_logs_differing_in_extension_case", ["trip"], NO_KVL, target="posix",
         setup={"trip.kvl": kvlgen.log(A), "trip.Kvl": kvlgen.log(B)}),
    Case("base_name_case_must_match", ["trip"], NO_KVL, target="posix",
         setup={"TRIP.kvl": kvlgen.log(A)}),
    Case("backslash_directory", ["logs\\trip.kvl"], summary(1, 1),
         setup={"logs": Dir(), "logs/trip.KVL": kvlgen.log(A)},
         after={"logs/trip.CSV": A_LINE}),
    Case("parent_directory", ["../up/trip"], summary(1, 1),
         setup={"up": Dir(), "up/trip.KVL": kvlgen.log(A), "here": Dir()},
         after={"up/trip.CSV": A_LINE}),
    Case("dot_dot_names_the_directory", [".."], summary(1, 1),
         setup={".KVL": kvlgen.log(A), "here": Dir()},
         after={".CSV": A_LINE}),

    Case("absolute_name", [SCRATCH + "\\logs\\trip"], summary(1, 1),
         setup={"logs": Dir(), "logs/trip.KVL": kvlgen.log(A)},
         after={"logs/trip.CSV": A_LINE}),
    Case("mixed_separators", ["logs/sub\\trip.x"], summary(1, 1),
         setup={"logs": Dir(), "logs/sub": Dir(), "logs/sub/trip.KVL": kvlgen.log(A)},
         after={"logs/sub/trip.CSV": A_LINE}),
    Case("non_ascii_name", ["東京_ä.kvl"], summary(1, 1),
         setup={"東京_ä.KVL": kvlgen.log(A)}, after={"東京_ä.CSV": A_LINE}),

    # --- Windows: the C runtime splits a literal command line ----------
    Case("quoted_name_is_one_argument", [], summary(1, 1), target="windows",
         batch=[PROGRAM + ' "my trip.kvl"'],
         setup={"my trip.KVL": kvlgen.log(A)}, after={"my trip.CSV": A_LINE}),
    Case("quotes_group_inside_an_argument", [], summary(1, 1), target="windows",
         batch=[PROGRAM + ' my" "trip'],
         setup={"my trip.KVL": kvlgen.log(A)}, after={"my trip.CSV": A_LINE}),
    Case("blank_splits_arguments", [], TOO_MANY, target="windows",
         batch=[PROGRAM + " my trip"], setup={"my trip.KVL": kvlgen.log(A)}),
    Case("empty_quoted_argument_counts", [], TOO_MANY + summary(1, 1), target="windows",
         batch=[PROGRAM + ' "" trip', PROGRAM + ' ""'],
         setup={".KVL": kvlgen.log(A), "trip.KVL": kvlgen.log(A)},
         after={".CSV": A_LINE}),
    Case("wildcards_reach_the_program", [], NO_KVL + NO_KVL + TOO_MANY, target="windows",
         batch=[PROGRAM + " *.kvl", PROGRAM + " ?.KVL", PROGRAM + " a.KVL *.KVL"],
         setup={"a.KVL": kvlgen.log(A)}),
    Case("drive_relative_name", ["Z:trip"], summary(1, 1), target="windows",
         setup={"trip.KVL": kvlgen.log(A)}, after={"trip.CSV": A_LINE}),
    # Z:'s current folder is the scratch folder, the process's is on C:
    # the CSV goes to Z:'s, over an old CSV too.
    Case("drive_relative_name_from_another_drive", [], summary(1, 1), target="windows",
         batch=["cd /d " + SCRATCH, "cd /d C:\\", PROGRAM + " Z:trip"],
         setup={"trip.KVL": kvlgen.log(A), "trip.CSV": b"old\r\n"},
         after={"trip.CSV": A_LINE}),
    # NUL.KVL and NUL.CSV are the null device: every read gives 0 bytes,
    # which ends it at once (a pipe would be read on).
    Case("null_device_as_log", ["NUL"], summary(0, 0), target="windows", timeout=60),

    # --- long names: refused, never cut --------------------------------
    # 80 + 1 + 30 characters outside ASCII: 331 bytes of UTF-8 but 111 UTF-16
    # units, so only the Windows build, which counts its own units, takes it.
    Case("long_in_bytes_short_in_utf16_units", ["港" * 80 + "/" + "湾" * 30],
         summary(1, 1), target="windows",
         setup={"港" * 80: Dir(), "港" * 80 + "/" + "湾" * 30 + ".KVL": kvlgen.log(A)},
         after={"港" * 80 + "/" + "湾" * 30 + ".CSV": A_LINE}),
    Case("long_in_bytes_refused_on_posix", ["港" * 80 + "/" + "湾" * 30],
         NO_KVL, target="posix",
         setup={"港" * 80: Dir(), "港" * 80 + "/" + "湾" * 30 + ".KVL": kvlgen.log(A)}),
    # 260 characters, though the log it names, d.../b.KVL, is short: only the
    # refusal of the argument explains the message (cut to 259, it would
    # still name that log).
    Case("argument_over_259", ["d" * 200 + "/b." + "e" * 57], NO_KVL,
         setup={"d" * 200: Dir(), "d" * 200 + "/b.KVL": kvlgen.log(A)}),
    # An extension of 256 in an argument of 258: it is dropped anyway.
    Case("long_extension_is_dropped", ["b." + "e" * 256], summary(1, 1),
         setup={"b.KVL": kvlgen.log(A)}, after={"b.CSV": A_LINE}),
    # 200 + 1 + 55 + ".KVL" = 260: the log exists, but is not read.
    Case("derived_name_over_259", ["d" * 200 + "/" + "b" * 55], NO_KVL,
         setup={"d" * 200: Dir(), "d" * 200 + "/" + "b" * 55 + ".KVL": kvlgen.log(A)}),
    Case("derived_name_of_259", ["d" * 200 + "/" + "b" * 54], summary(1, 1),
         setup={"d" * 200: Dir(), "d" * 200 + "/" + "b" * 54 + ".KVL": kvlgen.log(A)},
         after={"d" * 200 + "/" + "b" * 54 + ".CSV": A_LINE}),

    # --- the scan ------------------------------------------------------
    Case("empty_log", ["trip"], summary(0, 0),
         setup={"trip.KVL": b""}, after={"trip.CSV": b""}),
    Case("example_lines", ["trip"], summary(2, 2),
         setup={"trip.KVL": kvlgen.log(A, B)}, after={"trip.CSV": A_LINE + B_LINE}),
    Case("three_different_fixes", ["trip"], summary(3, 3),
         setup={"trip.KVL": kvlgen.log(A, B, C)},
         after={"trip.CSV": A_LINE + B_LINE + C_LINE}),
    Case("all_depths_zero", ["trip"], summary(4, 0),
         setup={"trip.KVL": kvlgen.log(*[dict(A, depth=0)] * 4)},
         after={"trip.CSV": b""}),
    Case("invalid_fields_skip_the_record", ["trip"], summary(4, 1),
         setup={"trip.KVL": kvlgen.log(INVALID_DEPTH, INVALID_LAT, INVALID_LON, B)},
         after={"trip.CSV": B_LINE}),
    Case("ff_bytes_are_data", ["trip"], summary(2, 1),
         setup={"trip.KVL": kvlgen.log(dict(depth=0xFFFF, lat=-1, lon=-1),
                                       dict(depth=10, lat=-1, lon=-1))},
         after={"trip.CSV": b"-0.00002,-0.00002,1.0\r\n"}),
    Case("duplicates_a_a", ["trip"], summary(2, 1),
         setup={"trip.KVL": kvlgen.log(A, A)}, after={"trip.CSV": A_LINE}),
    Case("duplicates_a_b_a", ["trip"], summary(3, 3),
         setup={"trip.KVL": kvlgen.log(A, B, A)},
         after={"trip.CSV": A_LINE + B_LINE + A_LINE}),
    Case("duplicates_a_invalid_a", ["trip"], summary(5, 1),
         setup={"trip.KVL": kvlgen.log(A, INVALID_DEPTH, INVALID_LAT, INVALID_LON, A)},
         after={"trip.CSV": A_LINE}),
    Case("duplicate_needs_all_three_equal", ["trip"], summary(4, 4),
         setup={"trip.KVL": kvlgen.log(A, dict(A, depth=124), dict(A, depth=124, lat=1),
                                       dict(A, depth=124, lat=1, lon=1))},
         after={"trip.CSV": A_LINE + b"35.12345,139.54322,12.4\r\n"
                b"0.00002,139.54322,12.4\r\n0.00002,0.00002,12.4\r\n"}),
    Case("existing_csv_replaced", ["trip"], summary(1, 1),
         setup={"trip.KVL": kvlgen.log(A), "trip.CSV": b"old line\r\n" * 100},
         after={"trip.CSV": A_LINE}),
    Case("existing_csv_emptied_without_points", ["trip"], summary(1, 0),
         setup={"trip.KVL": kvlgen.log(INVALID_DEPTH), "trip.CSV": b"old line\r\n"},
         after={"trip.CSV": b""}),
    Case("filler_bytes_ignored", ["trip"], summary(2, 1),
         setup={"trip.KVL": kvlgen.record(filler=b"\xff" * 512, **A)
                + kvlgen.record(filler=b"\x1a\r\n" * 170 + b"\r\n", **A)},
         after={"trip.CSV": A_LINE}),
]

# A final record cut short after k bytes: the depth ends at 74, the fields
# read ends at 112.
#              kept  depth valid  records  points
for kept, valid, records, points in [
        (1, True, 1, 1), (73, True, 1, 1), (73, False, 1, 1),
        (74, False, 2, 1), (74, True, 1, 1), (111, True, 1, 1),
        (111, False, 2, 1), (112, True, 2, 2), (511, True, 2, 2),
        (512, True, 2, 2)]:
    CASES.append(Case(
        "short_final_record_%d_%s" % (kept, "valid" if valid else "invalid"),
        ["trip"], summary(records, points),
        setup={"trip.KVL": short_final_record(kept, valid)},
        after={"trip.CSV": A_LINE + (B_LINE if points == 2 else b"")}))

CASES += [
    # --- failures that must not pass for success (Linux special files) --
    # The first read fails: no line was written, and no CSV is left that
    # would read as a log without points.
    Case("read_error", ["trip"], NO_READ, target="posix",
         setup={"trip.KVL": Link("/proc/self/mem")}),
    Case("disk_full", ["trip"], NO_WRITE, target="posix",
         setup={"trip.KVL": kvlgen.log(A, B), "trip.CSV": Link("/dev/full")}),


    # --- faults: each reported, exit status 0, what is on disk known ----
    # The disk fills up after 300000 bytes of CSV: the second 256 KiB write
    # fails part-way, inside a line. The CSV is cut back to the last whole
    # line, so that no cut line reads as a wrong point.
    Case("disk_fills_up_mid_way", ["trip"], NO_WRITE, target="posix",
         file_size_limit=300000, setup={"trip.KVL": fill_up_log},
         after={"trip.CSV": first_whole_lines(300000 - 40, 300000)}),
    Case("csv_read_only", ["trip"], NO_CSV,
         setup={"trip.KVL": kvlgen.log(A), "trip.CSV": ReadOnly(b"kept\r\n")}),
    Case("nobody_reads_the_messages", ["trip"], b"", stdout_closed=True,
         setup={"trip.KVL": kvlgen.log(A, B)}, after={"trip.CSV": A_LINE + B_LINE}),
    # Another program cuts the log while it is read: whichever moment the
    # cut lands in, the outcome is one of these, and never a crash. The CSV
    # holds what the message says: every line, the lines of the 2048
    # records left, or after a read error the lines written before it (none
    # was there before) or the old CSV untouched.
    Case("log_cut_short_while_read", ["trip"],
         OneOf(NO_READ, summary(BIG_RECORDS, BIG_RECORDS), summary(2048, 2048)),
         setup={"trip.KVL": lambda: kvlgen.log(A, B) * (BIG_RECORDS // 2)},
         during=cut_log_soon,
         after={"trip.CSV": Check("the lines the message stands for", lambda content, out: (
             content == (A_LINE + B_LINE) * (BIG_RECORDS // 2) if out == summary(BIG_RECORDS, BIG_RECORDS)
             else content == (A_LINE + B_LINE) * 1024 if out == summary(2048, 2048)
             else lines_of(A_LINE, B_LINE).test(content, out)))},
         files_may_change=("trip.KVL",)),
    Case("log_cut_short_while_read_over_an_old_csv", ["trip"],
         OneOf(NO_READ, summary(BIG_RECORDS, BIG_RECORDS), summary(2048, 2048)),
         setup={"trip.KVL": lambda: kvlgen.log(A, B) * (BIG_RECORDS // 2), "trip.CSV": OLD_CSV},
         during=cut_log_soon,
         after={"trip.CSV": Check("the old CSV, or the lines the summary stands for", lambda content, out: (
             content == (A_LINE + B_LINE) * (BIG_RECORDS // 2) if out == summary(BIG_RECORDS, BIG_RECORDS)
             else content == (A_LINE + B_LINE) * 1024 if out == summary(2048, 2048)
             else content == OLD_CSV))},
         files_may_change=("trip.KVL",)),
    # No shell runs here: these catch a program that expands patterns
    # itself (each pattern matches a.KVL exactly).
    Case("wildcards_are_literal", ["?.KVL"], NO_KVL, target="posix",
         setup={"a.KVL": kvlgen.log(A)}),
    Case("brackets_are_literal", ["[ab].KVL"], NO_KVL, target="posix",
         setup={"a.KVL": kvlgen.log(A)}),

    # --- a log that cannot be positioned: read front to back ------------
    Case("named_pipe_as_log", ["trip"], summary(PIPE_RECORDS, PIPE_POINTS), target="posix",
         setup={"trip.KVL": Fifo()}, during=feed_pipe, after={"trip.CSV": PIPE_CSV}),
    Case("named_pipe_matches_regular_file", ["trip"], summary(PIPE_RECORDS, PIPE_POINTS),
         setup={"trip.KVL": PIPE_LOG}, after={"trip.CSV": PIPE_CSV}),
]

CASES += [
    # --- an existing CSV: replaced only by a run that succeeds ----------
    # Where it is safe, the new lines go to a file beside it that replaces
    # it at the end; a failed run leaves it as it was, and nothing else.
    Case("existing_csv_kept_on_read_error", ["trip"], NO_READ, target="posix",
         setup={"trip.KVL": Link("/proc/self/mem"), "trip.CSV": OLD_CSV},
         after={"trip.CSV": Untouched}),
    Case("existing_csv_kept_when_the_disk_fills_up", ["trip"], NO_WRITE, target="posix",
         file_size_limit=300000,
         setup={"trip.KVL": fill_up_log, "trip.CSV": OLD_CSV},
         after={"trip.CSV": Untouched}),
    Case("replaced_csv_keeps_its_mode", ["trip"], summary(1, 1), target="posix", umask=0o022,
         setup={"trip.KVL": kvlgen.log(A), "trip.CSV": Mode(OLD_CSV, 0o640)},
         after={"trip.CSV": Mode(A_LINE, 0o640)}),
    # Wine turns SIGINT into the console's Ctrl+C event; the program then
    # ends with the status Wine gives it.
    Case("console_ctrl_c_keeps_the_old_csv", ["trip"], b"", target="windows",
         setup={"trip.KVL": Fifo(), "trip.CSV": OLD_CSV}, during=interrupt(signal.SIGINT),
         after={"trip.CSV": Untouched}),
    # kill -9 gives no chance to tidy up: the new lines are left beside the
    # old CSV under a name that says what they are.
    Case("killed_leaves_a_named_unfinished_file", ["trip"], b"", target="posix",
         setup={"trip.KVL": Fifo(), "trip.CSV": OLD_CSV}, during=interrupt(signal.SIGKILL),
         killed_by=signal.SIGKILL, after={"trip.CSV": Untouched},
         leftover=UNFINISHED),
    # With no CSV before, none appears until the run ends: a killed run
    # leaves only the unfinished file, never a CSV that looks complete.
    Case("killed_without_a_csv_leaves_only_a_named_unfinished_file", ["trip"], b"",
         target="posix", setup={"trip.KVL": Fifo()}, during=interrupt(signal.SIGKILL),
         killed_by=signal.SIGKILL, leftover=UNFINISHED),

    # --- everywhere else the CSV is written in place, as it is ---------
    Case("csv_through_a_link_written_in_place", ["trip"], summary(1, 1), target="posix",
         setup={"trip.KVL": kvlgen.log(A), "real.CSV": OLD_CSV, "trip.CSV": Link("real.CSV")},
         after={"real.CSV": A_LINE}),
    Case("csv_through_a_link_on_read_error", ["trip"], NO_READ, target="posix",
         setup={"trip.KVL": Link("/proc/self/mem"), "real.CSV": OLD_CSV,
                "trip.CSV": Link("real.CSV")},
         after={"real.CSV": b""}),
    Case("csv_with_two_names_written_in_place", ["trip"], summary(1, 1),
         setup={"trip.KVL": kvlgen.log(A), "other.txt": OLD_CSV, "trip.CSV": HardLink("other.txt")},
         after={"trip.CSV": A_LINE, "other.txt": A_LINE}),
    Case("csv_in_a_locked_folder_written_in_place", ["logs/trip"], summary(1, 1), target="posix",
         setup={"logs": Dir(locked=True), "logs/trip.KVL": kvlgen.log(A), "logs/trip.CSV": OLD_CSV},
         after={"logs/trip.CSV": A_LINE}),
    Case("csv_in_a_locked_folder_on_read_error", ["logs/trip"], NO_READ, target="posix",
         setup={"logs": Dir(locked=True), "logs/trip.KVL": Link("/proc/self/mem"),
                "logs/trip.CSV": OLD_CSV},
         after={"logs/trip.CSV": b""}),
]

# Each polite signal while the log is read, with lines on the disk: Ctrl+C,
# kill, a closed terminal, Ctrl+\. A failure like any other: an old CSV
# stays as it was; with none before, the whole lines written so far take
# its name. Then the program ends as the signal would have it (a shell
# shows 128 + its number), and no unfinished file is left.
#              signal          what sends it
for number, what in ((signal.SIGINT, "ctrl_c"), (signal.SIGTERM, "kill"),
                     (signal.SIGHUP, "closed_terminal"), (signal.SIGQUIT, "ctrl_backslash")):
    CASES += [
        Case("%s_keeps_the_old_csv" % what, ["trip"], b"", target="posix",
             setup={"trip.KVL": Fifo(), "trip.CSV": OLD_CSV}, during=interrupt(number),
             killed_by=number, after={"trip.CSV": Untouched}),
        Case("%s_without_a_csv_keeps_the_lines_written" % what, ["trip"], b"", target="posix",
             setup={"trip.KVL": Fifo()}, during=interrupt(number),
             killed_by=number, after={"trip.CSV": Check(
                 "the first lines of the log's CSV", first_lines_of_interrupt_log)}),
    ]

CASES += [
    # Interrupted before a line reached the disk: an empty CSV would read
    # as a log without points, so none is left.
    Case("ctrl_c_before_any_line_leaves_no_csv", ["trip"], b"", target="posix",
         setup={"trip.KVL": Fifo()}, killed_by=signal.SIGINT,
         during=interrupt(signal.SIGINT, sent=0, with_lines=False)),
]

# A signal the program was started with ignored stays ignored: nohup's
# SIGHUP, a background job's SIGINT. Sent mid-run, it changes nothing.
#              ignored, then sent
for number, what in ((signal.SIGHUP, "nohup"), (signal.SIGINT, "background_job")):
    CASES.append(Case(
        "ignored_signal_of_a_%s_changes_nothing" % what, ["trip"],
        summary(PIPE_RECORDS, PIPE_POINTS), target="posix", ignored=(number,),
        setup={"trip.KVL": Fifo(), "trip.CSV": OLD_CSV},
        during=lambda scratch, proc, number=number, **kw: feed_pipe(
            scratch, proc, stop=number, with_lines=False, then_rest=True),
        after={"trip.CSV": PIPE_CSV}))

# Base names of 240 and 250 characters, near the 255 bytes a file system
# allows in one name: the unfinished file has a short name of its own
# beside it, so replacing the CSV, or keeping it on kill, works as for any
# name.
#           length
for length in (240, 250):
    base = "L" * length
    CASES += [
        Case("name_of_%d_characters_replaces_the_old_csv" % length, [base], summary(1, 1),
             target="posix", setup={base + ".KVL": kvlgen.log(A), base + ".CSV": OLD_CSV},
             after={base + ".CSV": A_LINE}),
        Case("name_of_%d_characters_keeps_the_old_csv_when_killed" % length, [base], b"",
             target="posix", setup={base + ".KVL": Fifo(), base + ".CSV": OLD_CSV},
             during=interrupt(signal.SIGTERM, name=base + ".KVL"), killed_by=signal.SIGTERM,
             after={base + ".CSV": Untouched}),
    ]

# Windows' MAX_PATH (260) counts the whole path: under Wine that is Z:,
# then the scratch folder's path. A base name that makes the CSV's full
# path 255 characters there, over an old CSV; the unfinished file beside it
# has a shorter path, so it fits too. (Wine itself lets longer paths
# through; Windows, for a program that does not declare itself aware of
# long paths, does not.)
MAX_PATH_BASE = "L" * (255 - len(windows_path(SCRATCH_PATTERN)) - len("\\.CSV"))
CASES.append(Case(
    "full_path_of_255_characters_replaces_the_old_csv", [SCRATCH + "\\" + MAX_PATH_BASE],
    summary(1, 1),
    setup={MAX_PATH_BASE + ".KVL": kvlgen.log(A), MAX_PATH_BASE + ".CSV": OLD_CSV},
    after={MAX_PATH_BASE + ".CSV": A_LINE}))

# Written in place, the disk fills up mid-way just the same: the file is
# cut back to its last whole line.
#            written through   laid out               names of the CSV's file
for what, setup, names in (
        ("a_link", {"real.CSV": OLD_CSV, "trip.CSV": Link("real.CSV")}, ("real.CSV",)),
        ("two_names", {"other.txt": OLD_CSV, "trip.CSV": HardLink("other.txt")},
         ("trip.CSV", "other.txt"))):
    CASES.append(Case(
        "csv_through_%s_cut_to_whole_lines_when_the_disk_fills_up" % what, ["trip"], NO_WRITE,
        target="posix", file_size_limit=300000, setup=dict({"trip.KVL": fill_up_log}, **setup),
        after={name: first_whole_lines(300000 - 40, 300000) for name in names}))

# A disk of its own, a tmpfs (root only). The log lies outside it, reached
# through a link, so that only the CSV takes room there.
#           old CSV
for old in (False, True):
    CASES.append(Case(
        "small_disk_fills_up_%s" % ("over_an_old_csv" if old else "without_a_csv"),
        ["disk/trip"], NO_WRITE, target="posix",
        setup=dict({"trip.KVL": fill_up_log, "disk": Tmpfs(64 << 10),
                    "disk/trip.KVL": Link("../trip.KVL")},
                   **({"disk/trip.CSV": OLD_CSV} if old else {})),
        after={"disk/trip.CSV": Untouched if old else first_whole_lines(1, 64 << 10)}))

CASES += [
    # No inode left for the unfinished file: a failure to open, found before
    # the log is read; the old CSV is not written in place instead.
    Case("no_inode_left_for_the_unfinished_file", ["disk/trip"], NO_CSV, target="posix",
         setup={"disk": Tmpfs(1 << 20, inodes=16, no_inode_left=True),
                "disk/trip.KVL": kvlgen.log(A), "disk/trip.CSV": OLD_CSV}),
]

# Two runs on the same log at once, the second started while the first
# writes: each has an unfinished file of its own, both succeed, and the CSV
# is whole, whichever renames last.
#           old CSV
for old in (False, True):
    CASES.append(Case(
        "two_runs_at_once_%s" % ("over_an_old_csv" if old else "without_a_csv"), ["trip"],
        summary(TWO_RUNS_RECORDS, TWO_RUNS_RECORDS), target="posix",
        setup=dict({"trip.KVL": lambda: kvlgen.log(A, B) * (TWO_RUNS_RECORDS // 2)},
                   **({"trip.CSV": OLD_CSV} if old else {})),
        during=second_run(summary(TWO_RUNS_RECORDS, TWO_RUNS_RECORDS)),
        after={"trip.CSV": Check("every line, once", lambda content, out:
                                 content == (A_LINE + B_LINE) * (TWO_RUNS_RECORDS // 2))}))

# A new CSV is made with mode 0666 less the umask, as any new file.
#          umask
for umask in (0o022, 0o027, 0o000):
    CASES.append(Case(
        "new_csv_mode_under_umask_%03o" % umask, ["trip"], summary(1, 1), target="posix",
        umask=umask, setup={"trip.KVL": kvlgen.log(A)},
        after={"trip.CSV": Mode(A_LINE, 0o666 & ~umask)}))

# Logs over 2 and 4 GiB, sparse: every record read and counted in full, the
# records on both sides of the boundary where a position cut to 32 bits
# would wrap (signed, then unsigned) and the last one decoded.
#          name              records         boundary
for name, records, boundary in (("log_over_2_gib", SPARSE_RECORDS, TWO_GIB),
                                ("log_over_4_gib", HUGE_RECORDS, FOUR_GIB)):
    CASES.append(Case(
        name, ["big"], summary(records, 4),
        setup={"big.KVL": Sparse(records * 512, {
            0: kvlgen.record(**A),
            boundary // 512 - 1: kvlgen.record(**B),  # last record below it
            boundary // 512: kvlgen.record(**C),      # first one above
            boundary // 512 + 1: kvlgen.record(**C),
            records - 1: kvlgen.record(**A)})},
        after={"big.CSV": A_LINE + B_LINE + C_LINE + A_LINE}))

# Arguments of 255 to 300 characters, two ways, each with the log laid out
# that the argument names, so that only a refusal explains "Can't open":
# - a 200-character folder and a long base name: the derived name is the
#   argument plus ".KVL", refused over 259 (a cut one could be another file);
# - a 200-character folder, base "b" and a long extension: the derived name
#   is short, so only arguments over 259 are refused.
#           length
for length in (255, 256, 259, 260, 280, 300):
    folder, base = "d" * 200, "b" * (length - 201)
    fits = length + len(".KVL") <= 259
    CASES.append(Case(
        "name_of_%d_characters_in_a_folder" % length, [folder + "/" + base],
        summary(1, 1) if fits else NO_KVL,
        setup={folder: Dir(), folder + "/" + base + ".KVL": kvlgen.log(A)},
        after={folder + "/" + base + ".CSV": A_LINE} if fits else {}))
    fits = length <= 259
    CASES.append(Case(
        "name_of_%d_characters_with_a_long_extension" % length,
        [folder + "/b." + "e" * (length - 203)],
        summary(1, 1) if fits else NO_KVL,
        setup={folder: Dir(), folder + "/b.KVL": kvlgen.log(A)},
        after={folder + "/b.CSV": A_LINE} if fits else {}))


def lay_out(root, setup):
    for rel, content in setup.items():
        path = os.path.join(root, rel)
        if callable(content):  # large contents are made only when needed
            content = content()
        if isinstance(content, Dir):
            os.makedirs(path, exist_ok=True)
        elif isinstance(content, Tmpfs):
            mount_tmpfs(path, content)
        elif isinstance(content, Link):
            os.symlink(content.target, path)
        elif isinstance(content, HardLink):
            os.link(os.path.join(root, content.target), path)
        elif isinstance(content, Fifo):
            os.mkfifo(path)
        elif isinstance(content, Mode):
            with open(path, "wb") as f:
                f.write(content.content)
            os.chmod(path, content.mode)
        elif isinstance(content, ReadOnly):
            with open(path, "wb") as f:
                f.write(content.content)
            os.chmod(path, 0o444)
            if os.geteuid() == 0:
                subprocess.run(["chattr", "+i", path], check=True)
        elif isinstance(content, Sparse):
            with open(path, "wb") as f:
                f.truncate(content.size)
                for index, rec in content.records.items():
                    f.seek(index * 512)
                    f.write(rec)
        else:
            with open(path, "wb") as f:
                f.write(content)
    for rel, content in setup.items():
        if isinstance(content, Tmpfs) and content.no_inode_left:
            take_every_inode(os.path.join(root, rel))
    for rel, content in setup.items():
        if isinstance(content, Dir) and content.locked:
            path = os.path.join(root, rel)
            os.chmod(path, 0o555)
            if os.geteuid() == 0:
                subprocess.run(["chattr", "+i", path], check=True)


def mount_tmpfs(path, tmpfs):
    """Mounts a tmpfs at `path`, made for it, or raises Skipped."""
    if os.geteuid() != 0:
        raise Skipped("mounting a tmpfs needs root")
    os.makedirs(path)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d,nr_inodes=%d,mode=0755"
                              % (tmpfs.size, tmpfs.inodes), "tmpfs", path],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if mounted.returncode != 0:
        raise Skipped("cannot mount a tmpfs here: %s"
                      % " ".join(mounted.stdout.decode(errors="replace").split()))


def unmount(path):
    if os.path.ismount(path) and subprocess.run(["umount", path]).returncode != 0:
        subprocess.run(["umount", "-l", path])  # still busy: gone once let go


def take_every_inode(path):
    """Empty files spare0, spare1... in `path` until no more can be made."""
    for n in range(1 << 16):
        try:
            os.close(os.open(os.path.join(path, "spare%d" % n),
                             os.O_WRONLY | os.O_CREAT | os.O_EXCL))
        except OSError as e:
            if e.errno == errno.ENOSPC:
                return
            raise
    raise RuntimeError("%s has no end of inodes" % path)


def read_until_exit(proc, timeout):
    """Everything the program printed. Reading to the end of the pipe is not
    enough: helper processes that Wine starts with the first program can
    inherit the pipe and hold it open long after the program has exited."""
    chunks = []

    def drain():
        for chunk in iter(lambda: proc.stdout.read1(65536), b""):
            chunks.append(chunk)

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
    reader.join(2.0)  # what the program wrote is in the pipe by now
    return b"".join(chunks)


def listing(root):
    """Every entry below root, relative, links not followed."""
    found = set()
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            found.add(os.path.relpath(os.path.join(dirpath, name), root))
    return found


def snapshot(root, rel):
    path = os.path.join(root, rel)
    if os.path.islink(path):
        return ("link", os.readlink(path))
    if os.path.isdir(path):
        return ("dir",)
    if stat.S_ISFIFO(os.stat(path).st_mode):
        return ("fifo",)
    if os.path.getsize(path) > 1 << 20:
        return ("big", os.path.getsize(path))
    with open(path, "rb") as f:
        return ("file", f.read())


def run_case(case, program, emulator, target):
    failures = []
    scratch = tempfile.mkdtemp(prefix=SCRATCH_PREFIX)
    if len(scratch) != len(SCRATCH_PATTERN):
        shutil.rmtree(scratch)
        return ["scratch folder %s is not as long as %s" % (scratch, SCRATCH_PATTERN)]
    try:
        lay_out(scratch, case.setup)
        if target == "windows":
            native_scratch = windows_path(scratch)
        else:
            native_scratch = scratch
        if case.batch:
            with open(os.path.join(scratch, "run.bat"), "wb") as f:
                f.write(b"@echo off\r\n")
                for line in case.batch:
                    line = line.replace(PROGRAM, windows_path(program))
                    line = line.replace(SCRATCH, native_scratch)
                    f.write(line.encode("ascii") + b"\r\n")
        before = {rel: snapshot(scratch, rel) for rel in listing(scratch)}
        cwd = os.path.join(scratch, "here") if "here" in case.setup else scratch
        if case.batch:
            command = shlex.split(emulator) + ["cmd", "/c", "run.bat"]
        else:
            args = [a.replace(SCRATCH, native_scratch) for a in case.args]
            command = shlex.split(emulator) + [program] + args
        def set_up_process():
            if case.file_size_limit:
                resource.setrlimit(resource.RLIMIT_FSIZE, (case.file_size_limit,) * 2)
            if case.umask is not None:
                os.umask(case.umask)
            for number in case.ignored:
                signal.signal(number, signal.SIG_IGN)
            if case.killed_by:  # Ctrl+\ would leave a core file among the case's files
                resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

        proc = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE,
                                preexec_fn=set_up_process
                                if case.file_size_limit or case.umask is not None or
                                case.ignored or case.killed_by else None)
        if case.stdout_closed:
            proc.stdout.close()
        if case.during:
            failures += case.during(scratch, proc=proc, command=command, cwd=cwd) or []
        out = b"" if case.stdout_closed else read_until_exit(proc, case.timeout)
        returncode = proc.wait(timeout=case.timeout)
        choices = case.stdout.choices if isinstance(case.stdout, OneOf) else (case.stdout,)
        if target == "windows":
            choices = [c.replace(b"\n", b"\r\n") for c in choices]
        if os.environ.get("KELDRO_CLI_VERBOSE"):
            print("    stdout: %r" % out)
        if not case.stdout_closed and out not in choices:
            failures.append("stdout: expected %s\n          got %r"
                            % (" or ".join(map(repr, choices)), out))
        expected_status = -case.killed_by if case.killed_by else 0
        if returncode != expected_status:
            failures.append("exit status %d, expected %d" % (returncode, expected_status))

        # Every file is accounted for: as laid out, or as the case expects.
        want = dict(before)
        for rel, content in case.after.items():
            if isinstance(content, Size):
                want[rel] = ("size", content.size)
            elif isinstance(content, Mode):
                want[rel] = ("mode", content.content, oct(content.mode))
            elif isinstance(content, Check):
                want[rel] = ("check", content.what)
            elif content is not Untouched:
                want[rel] = ("file", content)
        got = {rel: snapshot(scratch, rel) for rel in listing(scratch)}
        printed = out.replace(b"\r\n", b"\n")
        for rel in list(got):
            kind = want.get(rel, ("",))[0]
            if kind == "size":
                got[rel] = ("size", len(got[rel][1]) if got[rel][0] == "file" else got[rel][1])
            elif kind == "mode" and got[rel][0] == "file":
                mode = stat.S_IMODE(os.lstat(os.path.join(scratch, rel)).st_mode)
                got[rel] = ("mode", got[rel][1], oct(mode))
            elif kind == "check" and got[rel][0] in ("file", "big"):
                with open(os.path.join(scratch, rel), "rb") as f:
                    content = f.read()
                if case.after[rel].test(content, printed):
                    got[rel] = want[rel]
                elif len(content) > 200:
                    got[rel] = ("check failed", content[:100] + b"..." + content[-100:])
            if rel in case.files_may_change and rel in want:
                got[rel] = want[rel]
            if rel not in want and case.leftover and re.match(case.leftover, rel):
                want[rel] = got[rel]
        def brief(entry):  # a long file shown by its ends
            text = repr(entry)
            return text if len(text) <= 400 else text[:200] + " ... " + text[-200:]

        for rel in sorted(set(want) | set(got)):
            if rel not in got:
                failures.append("%s: missing" % rel)
            elif rel not in want:
                failures.append("%s: left behind unexpectedly: %s" % (rel, brief(got[rel])))
            elif got[rel] != want[rel]:
                failures.append("%s: expected %s\n    got %s" % (rel, brief(want[rel]),
                                                             brief(got[rel])))
    finally:
        for rel, content in reversed(list(case.setup.items())):
            if isinstance(content, Tmpfs):
                unmount(os.path.join(scratch, rel))
        for rel, content in case.setup.items():
            path = os.path.join(scratch, rel)
            if isinstance(content, ReadOnly) and os.geteuid() == 0:
                subprocess.run(["chattr", "-i", path])
            if isinstance(content, Dir) and content.locked:
                if os.geteuid() == 0:
                    subprocess.run(["chattr", "-i", path])
                os.chmod(path, 0o755)
        shutil.rmtree(scratch, ignore_errors=True)
    return failures


def selected(target):
    return [c for c in CASES if c.target in ("all", target)]


def run_cases(parser, cases_for, run):
    """The command line every case script shares: --list, --case NAME or
    --all, with --program (and --emulator) to run them. `parser` may carry
    options of the script's own; cases_for(opts) gives its cases and
    run(case, program, emulator, opts) a case's failures. @return the exit
    status."""
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--case")
    parser.add_argument("--all", action="store_true")
    parser.add_argument("--program")
    parser.add_argument("--emulator", default="")
    opts = parser.parse_args()

    cases = cases_for(opts)
    if opts.list:
        print("\n".join(c.name for c in cases))
        return 0
    if opts.case:
        cases = [c for c in cases if c.name == opts.case]
        if not cases:
            print("no such case: %s" % opts.case)
            return 2
    elif not opts.all:
        parser.error("give --list, --case NAME or --all")
    if not opts.program:
        parser.error("--program is needed")

    failed = 0
    for case in cases:
        try:
            failures = run(case, os.path.abspath(opts.program), opts.emulator, opts)
        except Skipped as why:
            print("SKIPPED: %s" % why)
            failures = []
        print("%s %s" % ("FAIL" if failures else "ok  ", case.name))
        for f in failures:
            print("    " + f)
        failed += bool(failures)
    print("%d passed, %d failed" % (len(cases) - failed, failed))
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--target", choices=("posix", "windows"), default="posix")
    return run_cases(parser, lambda opts: selected(opts.target),
                     lambda case, program, emulator, opts:
                     run_case(case, program, emulator, opts.target))


if __name__ == "__main__":
    sys.exit(main())
