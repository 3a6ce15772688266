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
# The name of an unfinished file beside trip.CSV: "KL" and six capitals or
# digits.
UNFINISHED = r"KL[0-9A-Z]{6}$"
PROGRAM = "{program}"


class Case:
    def __init__(self, name, args, stdout, setup=None, after=None, target="all",
                 timeout=120, batch=None, file_size_limit=None, during=None,
                 stdout_closed=False, files_may_change=(), umask=None, killed_by=None,
                 leftover=None):
        self.name = name
        self.args = args  # "{scratch}" stands for the folder's absolute path
        # Windows only: command lines run from a .bat file by cmd, so that the
        # C runtime splits a literal command line; "{program}" is the program.
        self.batch = batch
        self.file_size_limit = file_size_limit  # bytes a process may write to a file
        self.during = during  # called with the folder while the program runs
        self.stdout_closed = stdout_closed  # nobody reads what the program prints
        self.files_may_change = files_may_change  # not compared after a race
        self.umask = umask  # the program's umask, when it matters
        self.killed_by = killed_by  # the signal `during` ends the program with
        self.leftover = leftover  # a regular expression: a new file it may leave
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


def feed_pipe(scratch, proc=None, name="trip.KVL", data=PIPE_LOG, piece=1000, stop=None):
    """Writes `data` into the named pipe in pieces that straddle records, as
    `cat` from a slow card would, once the program has opened it. With
    `stop`, a signal: only half of it, then the signal while the program
    waits for the rest, as Ctrl+C or kill would."""
    path = os.path.join(scratch, name)
    deadline = time.monotonic() + 60
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as e:  # ENXIO: nobody has opened it for reading yet
            if e.errno != errno.ENXIO or time.monotonic() > deadline:
                return
            time.sleep(0.005)
    os.set_blocking(fd, True)
    if stop:
        data = data[:len(data) // 2]
    try:
        for at in range(0, len(data), piece):
            os.write(fd, data[at:at + piece])
        if stop:
            time.sleep(0.5)  # the program has read it all and waits
            proc.send_signal(stop)
            proc.wait(timeout=60)
    except BrokenPipeError:
        pass  # the program stopped reading; its output tells why
    finally:
        os.close(fd)


# A log long enough that the program has written lines to the disk by the
# time half of it has gone down the pipe.
def interrupt_log():
    return b"".join(kvlgen.track(60000, 5))


def interrupt(signal_number):
    return lambda scratch, proc: feed_pipe(scratch, proc, data=interrupt_log(),
                                           stop=signal_number)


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


def cut_log_soon(scratch, proc=None):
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
         file_size_limit=300000,
         setup={"trip.KVL": lambda: b"".join(kvlgen.track(20000))},
         after={"trip.CSV": Check("the log's first lines, whole, ending before 300000 bytes",
                                  lambda content, out: 300000 - 40 < len(content) < 300000 and
                                  content.endswith(b"\r\n") and reference_conversion(
                                      b"".join(kvlgen.track(20000)))[2].startswith(content))}),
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
         setup={"trip.KVL": lambda: b"".join(kvlgen.track(20000)), "trip.CSV": OLD_CSV},
         after={"trip.CSV": Untouched}),
    Case("replaced_csv_keeps_its_mode", ["trip"], summary(1, 1), target="posix", umask=0o022,
         setup={"trip.KVL": kvlgen.log(A), "trip.CSV": Mode(OLD_CSV, 0o640)},
         after={"trip.CSV": Mode(A_LINE, 0o640)}),
    # Ctrl+C (SIGINT) or kill (SIGTERM) while the log is read: a failure
    # like any other; the program then ends as the signal would have it.
    Case("interrupted_keeps_the_old_csv", ["trip"], b"", target="posix",
         setup={"trip.KVL": Fifo(), "trip.CSV": OLD_CSV}, during=interrupt(signal.SIGINT),
         killed_by=signal.SIGINT, after={"trip.CSV": Untouched}),
    Case("terminated_keeps_the_old_csv", ["trip"], b"", target="posix",
         setup={"trip.KVL": Fifo(), "trip.CSV": OLD_CSV}, during=interrupt(signal.SIGTERM),
         killed_by=signal.SIGTERM, after={"trip.CSV": Untouched}),
    Case("interrupted_without_a_csv_keeps_the_lines_written", ["trip"], b"", target="posix",
         setup={"trip.KVL": Fifo()}, during=interrupt(signal.SIGINT),
         killed_by=signal.SIGINT, after={"trip.CSV": Check(
             "the first lines of the log's CSV", first_lines_of_interrupt_log)}),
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
        if isinstance(content, Dir) and content.locked:
            path = os.path.join(root, rel)
            os.chmod(path, 0o555)
            if os.geteuid() == 0:
                subprocess.run(["chattr", "+i", path], check=True)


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


def windows_path(path):
    """The name Wine gives a Unix path: drive Z: is the Unix root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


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
    scratch = tempfile.mkdtemp(prefix="keldro-cli-")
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
                    f.write(line.encode("ascii") + b"\r\n")
        before = {rel: snapshot(scratch, rel) for rel in listing(scratch)}
        cwd = os.path.join(scratch, "here") if "here" in case.setup else scratch
        if case.batch:
            command = shlex.split(emulator) + ["cmd", "/c", "run.bat"]
        else:
            args = [a.replace(SCRATCH, native_scratch) for a in case.args]
            command = shlex.split(emulator) + [program] + args
        def limit_process():
            if case.file_size_limit:
                resource.setrlimit(resource.RLIMIT_FSIZE, (case.file_size_limit,) * 2)
            if case.umask is not None:
                os.umask(case.umask)

        proc = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE,
                                preexec_fn=limit_process
                                if case.file_size_limit or case.umask is not None else None)
        if case.stdout_closed:
            proc.stdout.close()
        if case.during:
            case.during(scratch, proc=proc)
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
        failures = run(case, os.path.abspath(opts.program), opts.emulator, opts)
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
