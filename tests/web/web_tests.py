#!/usr/bin/env python3
"""The browser page checked against the native program, byte for byte.

    web_tests.py node --page DIR --native PROGRAM [--node NODE]
    web_tests.py page --page DIR --native PROGRAM [--engine E]
    web_tests.py zip --page DIR --zip keldro-VERSION-web.zip

node: the page's worker code and the WebAssembly module run in node, posing
as a browser worker (tests/web/node_worker.js), on every log of the
end-to-end table (tests/cli/cli_tests.py), the ones over 2 and 4 GiB
included; the report text and the CSV must be the native program's. Then
the names a browser gives (a folder, an empty name, a name too long, ...)
and a log that cannot be read, each with the message the program gives.

page: the page in a browser (--engine chromium, firefox or webkit; see
browsers.py): opened from a file:// URL, two logs picked and
three dropped (one of them empty, one with a name the program refuses), the
summaries and messages checked, every CSV saved through its link and the
zip of them all saved and compared with the native program's CSVs; a log
over 4 GiB, its progress bar watched; then the page served once over
http://127.0.0.1, a log converted there and its CSV saved by keyboard.

pictures: the picture under each log, in a browser (--engine), from logs made
with a known shape: four clusters in the corners of a 1 km square (their
colours, places and distances read back from the saved PNG, the numbers
beside it, pointing at a fix by mouse and by keyboard), a second log and
the picture of both, a glitch fix at 0,0 with a depth of 1000.0, a track
with repeats and invalid records, a survey across 180 degrees, a log with
no point; the zip with the pictures; the PNG the same in dark mode.

zip: the release zip holds exactly the page tested, with LICENSE and README.md.
"""
import argparse
import base64
import functools
import http.server
import io
import json
import math
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "cli"))
import browsers  # noqa: E402
import cli_tests  # noqa: E402
from browsers import ENTER, TAB  # noqa: E402
import kvlgen  # noqa: E402

NO_KVL = cli_tests.NO_KVL.decode()
NO_READ = cli_tests.NO_READ.decode()
# The longest stream the page may open of a log: twice the 64 MiB after
# which it opens the next (web/keldro.js).
STREAM_MOST = 128 << 20


def summary(records, points):
    return cli_tests.summary(records, points).decode()


def write_log(path, content):
    """Writes a log as the end-to-end table lays it out (bytes, a maker of
    bytes, or a sparse file)."""
    if callable(content):
        content = content()
    with open(path, "wb") as f:
        if isinstance(content, cli_tests.Sparse):
            f.truncate(content.size)
            for index, record in content.records.items():
                f.seek(index * 512)
                f.write(record)
        else:
            f.write(content)


def table_logs():
    """(case name, content) for each log of the end-to-end table that a
    browser could hand over: a plain file, whatever its name there."""
    logs = []
    for case in cli_tests.CASES:
        if case.target == "windows":
            continue
        for rel, content in case.setup.items():
            if not rel.upper().endswith(".KVL"):
                continue
            if callable(content) or isinstance(content, (bytes, cli_tests.Sparse)):
                logs.append((case.name, content))
    return logs


def run_native(program, folder, name="trip"):
    """(stdout text, CSV bytes or None) of the native program run on `name`
    in `folder`."""
    out = subprocess.run([program, name], cwd=folder, stdout=subprocess.PIPE,
                         stdin=subprocess.DEVNULL, check=True, timeout=600).stdout
    csv = os.path.join(folder, name + ".CSV")
    data = None
    if os.path.exists(csv):
        with open(csv, "rb") as f:
            data = f.read()
    return out.decode(), data


def run_node(node, page, jobs, out_dir):
    """The worker's reports for `jobs` ([{name, path, folder, failAt}])."""
    proc = subprocess.run([node, os.path.join(HERE, "node_worker.js"), page, out_dir],
                          input=json.dumps(jobs).encode(), stdout=subprocess.PIPE,
                          check=True, timeout=1800)
    return [json.loads(line) for line in proc.stdout.decode().splitlines()]


def node_tests(opts):
    failures = []
    scratch = tempfile.mkdtemp(prefix="keldro-web-")
    try:
        out_dir = os.path.join(scratch, "out")
        os.mkdir(out_dir)
        # Every log of the table, converted natively and in the module.
        jobs, expected = [], []
        for i, (case, content) in enumerate(table_logs()):
            folder = os.path.join(scratch, str(i))
            os.mkdir(folder)
            write_log(os.path.join(folder, "trip.KVL"), content)
            text, csv = run_native(opts.native, folder)
            jobs.append({"name": "trip.KVL", "path": os.path.join(folder, "trip.KVL"),
                         "folder": False, "failAt": None})
            expected.append((case, text, csv, "trip.CSV"))
        # Names as a browser gives them, and a log it cannot read.
        log = os.path.join(scratch, "named.KVL")
        write_log(log, kvlgen.log(cli_tests.A, cli_tests.B))
        a_b = (cli_tests.A_LINE + cli_tests.B_LINE)
        # name given by the browser   folder  reads fail at  text  CSV name  CSV
        named = [
            ("trip.kvl",               False, None,    summary(2, 2), "trip.CSV", a_b),
            ("",                       False, None,    summary(2, 2), ".CSV", a_b),
            ("a.b.c",                  False, None,    summary(2, 2), "a.b.CSV", a_b),
            ("東京_ä.kvl",             False, None,    summary(2, 2), "東京_ä.CSV", a_b),
            ("my trip.dat",            False, None,    summary(2, 2), "my trip.CSV", a_b),
            ("C:trip",                 False, None,    summary(2, 2), "C:trip.CSV", a_b),
            ("b" * 255 + ".kvl",       False, None,    summary(2, 2), "b" * 255 + ".CSV", a_b),
            ("b" * 256 + ".kvl",       False, None,    NO_KVL, "", None),
            ("logs\\trip.kvl",         False, None,    NO_KVL, "logs\\trip.CSV", None),
            ("logs",                   True,  None,    NO_KVL, "logs.CSV", None),
            ("cut.kvl",                False, 600,     NO_READ, "cut.CSV", None),
            # the same worker reads on after a read that failed
            ("again.kvl",              False, None,    summary(2, 2), "again.CSV", a_b),
            ("locked.kvl",             False, 0,       NO_KVL, "locked.CSV", None),
        ]
        for name, folder, fail_at, text, csv_name, csv in named:
            jobs.append({"name": name, "path": log, "folder": folder, "failAt": fail_at})
            expected.append(("name %r" % (name if len(name) < 40 else name[:12] + "...%d" % len(name)), text, csv, csv_name))
        # A log changed on disk once the page has read 100 MiB of it: a
        # browser fails only reads started after the change, so the page
        # must start one now and then to find out.
        changed = os.path.join(scratch, "changed.KVL")
        write_log(changed, kvlgen.log(cli_tests.A, cli_tests.B))
        os.truncate(changed, 200 << 20)
        jobs.append({"name": "changed.kvl", "path": changed, "folder": False, "failAt": None,
                     "changedAt": 100 << 20})
        expected.append(("changed while read", NO_READ, None, "changed.CSV"))
        # Logs only the page may read (WebKit's workers may not, from a page
        # opened from file://): the worker asks the page for each piece.
        track = os.path.join(scratch, "track", "trip.KVL")
        os.mkdir(os.path.dirname(track))
        write_log(track, b"".join(kvlgen.track(40000, 3)))
        track_text, track_csv = run_native(opts.native, os.path.dirname(track))
        # log    name given   fails at  changed at  text  CSV
        page_only = [
            (track,   "track.kvl",  None, None,       track_text, track_csv),
            (log,     "two.kvl",    None, None,       summary(2, 2), a_b),
            (log,     "cut.kvl",    600,  None,       NO_READ, None),
            (log,     "locked.kvl", 0,    None,       NO_KVL, None),
            (changed, "changed.kvl", None, 100 << 20, NO_READ, None),
        ]
        for path, name, fail_at, changed_at, text, csv in page_only:
            jobs.append({"name": name, "path": path, "folder": False, "failAt": fail_at,
                         "changedAt": changed_at, "pageOnly": True})
            expected.append(("read by the page: %s" % name, text, csv, name[:-4] + ".CSV"))

        results = run_node(opts.node, opts.page, jobs, out_dir)
        if len(results) != len(jobs):
            return ["node gave %d results for %d logs" % (len(results), len(jobs))]
        for i, ((what, text, csv, csv_name), got) in enumerate(zip(expected, results)):
            problems = []
            if got["type"] != "done":
                problems.append("the worker failed: %r" % got["text"])
            if got["text"] != text:
                problems.append("text %r, the program's is %r" % (got["text"], text))
            if got["csvName"] != csv_name:
                problems.append("CSV name %r, expected %r" % (got["csvName"], csv_name))
            converted = text.startswith("data number")
            if got["converted"] != converted:
                problems.append("converted %r, expected %r" % (got["converted"], converted))
            path = os.path.join(out_dir, "%d.csv" % i)
            made = None
            if os.path.exists(path):
                with open(path, "rb") as f:
                    made = f.read()
            if converted:
                if made != csv:
                    problems.append("CSV differs from the program's (%s vs %s bytes)"
                                    % (None if made is None else len(made), len(csv)))
                elif (got["size"], got["crc"]) != (len(csv), zipfile.crc32(csv)):
                    problems.append("size or CRC-32 of the CSV wrong")
            elif made is not None:
                problems.append("a CSV is offered after a failure")
            print("%s %s" % ("FAIL" if problems else "ok  ", what))
            failures += ["%s: %s" % (what, p) for p in problems]
        # A log over 4 GiB must also have reported its progress on the way.
        big = [r for (what, *_), r in zip(expected, results) if what == "log_over_4_gib"]
        if not big or big[0]["progress"] == 0:
            failures.append("log_over_4_gib: no progress reported")
        # Each stream of a log is a bounded slice, never the rest of a big
        # File: WebKit's streams cost time by their whole length.
        for (what, *_), got in zip(expected, results):
            if got["longestStream"] > STREAM_MOST:
                failures.append("%s: a stream of %d bytes of the log, more than %d"
                                % (what, got["longestStream"], STREAM_MOST))
        if not big or big[0]["longestStream"] == 0:
            failures.append("log_over_4_gib: no stream of it seen")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return failures


# --- the page in a browser -------------------------------------------------

ROWS = """return [...document.querySelectorAll('#logs li')].map((li) => ({
    name: li.querySelector('.name').textContent, state: li.dataset.state,
    text: li.querySelector('.report').textContent,
    csv: li.querySelector('a.csv') ? li.querySelector('a.csv').download : null}));"""
ALL_DONE = ("const rows = document.querySelectorAll('#logs li');"
            "return rows.length === arguments[0] &&"
            " [...rows].every((li) => li.dataset.state !== 'converting');")
# Drops the files [name, base64 bytes] on the drop zone, as a drag from a
# file manager would.
DROP = """const transfer = new DataTransfer();
for (const [name, data] of arguments[0]) {
  const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
  transfer.items.add(new File([bytes], name));
}
document.getElementById('drop').dispatchEvent(
    new DragEvent('drop', {dataTransfer: transfer, bubbles: true, cancelable: true}));"""
CLICK_SAVE = "document.querySelectorAll('#logs li')[arguments[0]].querySelector('a.csv').click();"
# [state, fraction of the progress bar] of row arguments[0].
PROGRESS = ("const li = document.querySelectorAll('#logs li')[arguments[0]];"
            "const bar = li.querySelector('progress');"
            "return [li.dataset.state, bar.max > 0 ? bar.value / bar.max : 0];")


def read_zip(raw):
    """{name: bytes} of a stored zip's bytes, or None while it is not all
    there. Each member's local header must agree with its central directory
    entry and its data with the CRC-32 in both (zipfile itself reads only
    the central directory's)."""
    try:
        with zipfile.ZipFile(io.BytesIO(raw)) as z:
            members = {}
            for info in z.infolist():
                (signature, _, flags, method, _, _, crc, packed, size, name_length,
                 extra_length) = struct.unpack_from("<IHHHHHIIIHH", raw, info.header_offset)
                start = info.header_offset + 30
                name = raw[start:start + name_length].decode("utf-8")
                data = raw[start + name_length + extra_length:][:size]
                if (signature, flags, method, crc, packed, size, name) != (
                        0x04034b50, info.flag_bits, zipfile.ZIP_STORED, info.CRC,
                        info.compress_size, info.file_size, info.filename):
                    return {"(local header of %s disagrees)" % info.filename: b""}
                if zipfile.crc32(data) != crc or z.read(info) != data:
                    return {"(data of %s wrong)" % info.filename: b""}
                members[info.filename] = data
            return members
    except (zipfile.BadZipFile, struct.error, TypeError):
        return None


def saved_zip(driver, timeout=60):
    """The members of the zip the page saves when its button is pressed."""
    driver.forget_saved("keldro-csv.zip")
    driver.script("document.getElementById('zip').click();")
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        content = read_zip(driver.saved("keldro-csv.zip", timeout=max(1, deadline - time.monotonic())))
        if content is not None:
            return content
        time.sleep(0.2)
    return None


# Which reader the page gets for a File's stream in this browser: the byte
# stream's, or the stream's own chunks where byte streams are missing.
READER = """try { new Blob([new Uint8Array(1)]).stream().getReader({mode: 'byob'}); return 'byte stream'; }
catch (e) { return 'default reader (' + e.message + ')'; }"""
# Counts, in window.keldroPageReads, the pieces of logs the page reads for
# its worker (the worker may read no File there); run before the worker is made.
COUNT_PAGE_READS = """window.keldroPageReads = 0;
const handler = Object.getOwnPropertyDescriptor(Worker.prototype, 'onmessage');
Object.defineProperty(Worker.prototype, 'onmessage', {configurable: true, get() { return handler.get.call(this); },
  set(take) {
    handler.set.call(this, (e) => {
      if (e.data && e.data.type === 'read') keldroPageReads++;
      return take(e);
    });
  }});"""


class Checks:
    """check(what, ok, detail): prints the line, keeps the failures."""

    def __init__(self):
        self.failures = []

    def __call__(self, what, ok, detail=""):
        print("%s %s" % ("ok  " if ok else "FAIL", what))
        if not ok:
            self.failures.append("%s %s" % (what, detail))
        return ok


def convert_big(driver, check, what, row, big_log, reader):
    """Picks the big log `big_log` (path, the program's text and CSV) as
    row `row`; checks its text, a progress bar that moved, its CSV; prints
    its time and the browser's peak memory. @return whether the page read
    it for its worker."""
    path, text, csv = big_log
    browsers.forget_peaks(driver.pid)
    started = time.monotonic()
    driver.pick([path])
    seen = 0.0
    deadline = time.monotonic() + 1800
    while time.monotonic() < deadline:
        state = driver.script(PROGRESS, row)
        if state[0] != "converting":
            break
        seen = max(seen, state[1])
        time.sleep(0.5)
    took = time.monotonic() - started
    peak = browsers.peak_memory(driver.pid)
    page_reads = driver.script("return window.keldroPageReads")
    size = os.path.getsize(path)
    how = ("the page's reads for its worker (%d)" % page_reads if page_reads
           else "the %s" % reader.split(" (")[0])
    print("     figures: %s, %s, %.2f GiB, through %s: %.1f s (%.0f MiB/s); peak resident "
          "memory: %s" % (driver.version(), what, size / 2**30, how, took, size / 2**20 / took, peak))
    got = driver.script(ROWS)[row]
    check("%s: text" % what, got["text"] == text,
          "%r, expected %r" % (got["text"], text))
    check("%s: progress shown on the way" % what, 0 < seen < 1,
          "largest fraction seen %r" % seen)
    same = False
    if got["csv"] == "trip.CSV":
        driver.forget_saved("trip.CSV")
        driver.script(CLICK_SAVE, row)
        same = driver.saved("trip.CSV", len(csv)) == csv
    check("%s: saved trip.CSV is the program's CSV" % what, same)
    return page_reads > 0


def page_tests(opts, driver, scratch):
    """Logs picked, dropped, a big one, one changed while read, one from a
    web server; every CSV and the zip saved and compared with the native
    program's."""
    check = Checks()
    server = None
    try:
        # Two logs to pick: a boat track and a table log cut inside a record.
        picked = [("track.KVL", b"".join(kvlgen.track(40000, 3))),
                  ("short.kvl", cli_tests.short_final_record(111, False))]
        native = []
        for name, data in picked:
            folder = os.path.join(scratch, name + ".native")
            os.mkdir(folder)
            write_log(os.path.join(folder, "trip.KVL"), data)
            native.append(run_native(opts.native, folder))
            with open(os.path.join(scratch, name), "wb") as f:
                f.write(data)
        dropped = [("drop one.kvl", kvlgen.log(cli_tests.A, cli_tests.B)),
                   ("empty.KVL", b""),
                   ("x" * 300 + ".kvl", kvlgen.log(cli_tests.A))]
        dropped_want = [(summary(2, 2), "drop one.CSV", cli_tests.A_LINE + cli_tests.B_LINE),
                        (summary(0, 0), "empty.CSV", b""),
                        (NO_KVL, None, None)]

        driver.open("file://" + os.path.join(os.path.abspath(opts.page), "index.html"))
        driver.script(COUNT_PAGE_READS)
        reader = driver.script(READER)
        print("     reading a File's stream with: %s" % reader)
        driver.pick([os.path.join(scratch, name) for name, _ in picked])
        driver.wait_for(ALL_DONE, 600, 2)
        driver.script(DROP, [[name, base64.b64encode(data).decode()] for name, data in dropped])
        driver.wait_for(ALL_DONE, 600, 5)
        rows = driver.script(ROWS)
        want = [(text, "trip.CSV".replace("trip", os.path.splitext(name)[0]), csv)
                for (name, _), (text, csv) in zip(picked, native)] + dropped_want
        for i, (row, (text, csv_name, csv)) in enumerate(zip(rows, want)):
            check("file:// row %d (%s): text" % (i, row["name"][:40]), row["text"] == text,
                  "%r, expected %r" % (row["text"], text))
            check("file:// row %d: save link" % i, row["csv"] == csv_name,
                  "%r, expected %r" % (row["csv"], csv_name))
            if csv_name is None or row["csv"] != csv_name:
                continue
            driver.script(CLICK_SAVE, i)
            check("file:// row %d: saved %s is the program's CSV" % (i, csv_name),
                  driver.saved(csv_name, len(csv)) == csv)

        # All of them as one zip: the CSVs under their names, CRCs right.
        content = saved_zip(driver)
        members = {name: csv for _, name, csv in want if name is not None}
        # (The pictures beside them: the pictures' own test.)
        csv_members = content and {n: d for n, d in content.items() if not n.endswith(".png")}
        check("zip of all CSVs holds each one, byte for byte", csv_members == members,
              "got %r" % (sorted(content) if content else content))

        # A log over 4 GiB, read past the 32-bit offsets: the program's
        # counts and CSV, and a progress bar that moved on the way.
        big_case = next(c for c in cli_tests.CASES if c.name == "log_over_4_gib")
        big_folder = os.path.join(scratch, "big.native")
        os.mkdir(big_folder)
        big = os.path.join(big_folder, "trip.KVL")
        write_log(big, big_case.setup["big.KVL"])
        big_log = (big,) + run_native(opts.native, big_folder)
        reads_by_page = convert_big(driver, check, "file:// log over 4 GiB", 5, big_log, reader)

        # A log changed on disk while the page reads it. Chromium and WebKit
        # fail the reads of a File begun after a change, and the page begins
        # one every 64 MiB, so the conversion must fail rather than finish.
        # Firefox reads on: the bytes are the same, so is the CSV. The log is
        # 2 GiB (mostly a hole), so that its time can be changed early on.
        changed = os.path.join(scratch, "changed", "trip.KVL")
        os.mkdir(os.path.dirname(changed))
        write_log(changed, kvlgen.log(cli_tests.A, cli_tests.B))
        os.truncate(changed, 2 << 30)
        changed_text, changed_csv = run_native(opts.native, os.path.dirname(changed))
        reads_on = driver.engine == "firefox"
        if reads_on:
            want_text, want_csv = changed_text, "trip.CSV"
        else:
            want_text, want_csv = NO_READ, None
        driver.pick([changed])
        changed_at = None
        deadline = time.monotonic() + 600
        while changed_at is None and time.monotonic() < deadline:
            state = driver.script(PROGRESS, 6)
            if state[0] != "converting":
                break
            if state[1] > 0:
                times = os.stat(changed)
                os.utime(changed, ns=(times.st_atime_ns, times.st_mtime_ns + 60 * 10**9))
                changed_at = state[1]
            time.sleep(0.05)
        driver.wait_for(ALL_DONE, 600, 7)
        row = driver.script(ROWS)[6]
        what = "read on" if reads_on else "fails"
        check("file:// log changed while read: changed part way", changed_at is not None
              and changed_at < 0.9, "at %r of the log" % changed_at)
        check("file:// log changed while read: %s: text" % what, row["text"] == want_text,
              "%r, expected %r" % (row["text"], want_text))
        check("file:// log changed while read: %s: %s" % (what, "its CSV offered" if reads_on
                                                          else "no CSV offered"),
              row["csv"] == want_csv, repr(row["csv"]))
        if reads_on and row["csv"] == "trip.CSV":
            driver.forget_saved("trip.CSV")
            driver.script(CLICK_SAVE, 6)
            check("file:// log changed while read: read on: its CSV is the program's",
                  driver.saved("trip.CSV", len(changed_csv)) == changed_csv)

        # The same page from a web server: one log there.
        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass

        handler = functools.partial(Quiet, directory=opts.page)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        driver.open("http://127.0.0.1:%d/index.html" % server.server_address[1])
        driver.script(COUNT_PAGE_READS)
        driver.pick([os.path.join(scratch, picked[0][0])])
        driver.wait_for(ALL_DONE, 600, 1)
        row = driver.script(ROWS)[0]
        check("http:// track.KVL: text", row["text"] == native[0][0], repr(row["text"]))
        check("http:// the worker reads the log itself",
              driver.script("return window.keldroPageReads") == 0,
              "the page read %r pieces for it" % driver.script("return window.keldroPageReads"))
        # By keyboard alone: Tab reaches the picker, then the save link,
        # and Enter saves.
        driver.forget_saved("track.CSV")
        focused = "const e = document.activeElement; return e.id || e.className;"
        driver.keys(TAB)
        check("http:// Tab reaches the picker", driver.script(focused) == "picker",
              repr(driver.script(focused)))
        driver.keys(TAB)
        check("http:// Tab reaches the save link", driver.script(focused) == "csv",
              repr(driver.script(focused)))
        driver.keys(ENTER)
        check("http:// track.CSV saved is the program's CSV",
              driver.saved("track.CSV", len(native[0][1])) == native[0][1])
        # Where the page read the big log for its worker (WebKit, from a
        # file), served its worker reads the log itself, through the reader
        # the engine has: the big log through that reader too.
        if reads_by_page:
            convert_big(driver, check, "http:// log over 4 GiB", 1, big_log, reader)
    finally:
        if server:
            server.shutdown()
    return check.failures


# --- the picture of each survey -------------------------------------------

def decode_png(data):
    """(width, height, [row of (r, g, b, a)]) of an 8-bit RGB or RGBA PNG,
    read by this test, not by the browser that made it."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    at, idat, header = 8, [], None
    while at < len(data):
        length, kind = struct.unpack_from(">I4s", data, at)
        body = data[at + 8:at + 8 + length]
        if zlib.crc32(kind + body) != struct.unpack_from(">I", data, at + 8 + length)[0]:
            raise ValueError("bad CRC in %r" % kind)
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError("PNG of a kind this test does not read: %r" % (header,))
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(b"".join(idat))
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            left = line[x - channels] if x >= channels else 0
            up = previous[x]
            corner = previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + left) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + up) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[x] = (line[x] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        rows.append([tuple(line[i:i + channels]) + ((255,) if channels == 3 else ())
                     for i in range(0, stride, channels)])
        previous = line
    return width, height, rows


def csv_points(csv):
    """[(line text, latitude, longitude, depth)] of a CSV."""
    points = []
    for line in csv.decode().splitlines():
        lat, lon, depth = line.split(",")
        points.append((line, float(lat), float(lon), float(depth)))
    return points


def raw(degrees):
    """A position in the log's unit, 1/60000 degree."""
    return round(degrees * 60000)


METRES_PER_DEGREE = 6371008.8 * math.pi / 180  # of latitude
SOUTH, WEST = -60.0, -70.0  # where the corners survey lies: one degree of longitude is half a degree's metres
KM_LAT = 1000 / METRES_PER_DEGREE
KM_LON = KM_LAT / math.cos(math.radians(SOUTH + KM_LAT / 2))
# The corners of a 1 km square, each with its own depth (tenths), drawn in
# an order that is not the order of their depths.
CORNERS = {"north-west": (1, 0, 30), "north-east": (1, 1, 210),
           "south-west": (0, 0, 130), "south-east": (0, 1, 80)}
MIDDLE = dict(depth=111, lat=raw(SOUTH + KM_LAT / 2), lon=raw(WEST + KM_LON / 2))


def corners_log():
    """Four clusters of 60 fixes (within about 15 m) in the corners of the
    square, the fix MIDDLE alone in its middle, the last fix in the
    south-east. One fix of the shallowest corner is 1.0 shallower, one of
    the deepest 1.0 deeper: the least and greatest depths are single fixes."""
    rng = random.Random(7)
    records = []
    for corner, (north, east, depth) in CORNERS.items():
        lat, lon = raw(SOUTH + north * KM_LAT), raw(WEST + east * KM_LON)
        for i in range(60):
            odd = {30: -10, 210: 10}.get(depth, 0) if i == 30 else 0
            records.append(dict(depth=depth + odd, lat=lat + rng.randint(-8, 8),
                                lon=lon + rng.randint(-8, 8)))
        if corner == "north-east":
            records.append(MIDDLE)
    return kvlgen.log(*records)


def east_log():
    """30 fixes 3 km east of the corners survey, 1 km north."""
    rng = random.Random(8)
    lat, lon = raw(SOUTH + KM_LAT), raw(WEST + 3 * KM_LON)
    return kvlgen.log(*(dict(depth=rng.randint(40, 60), lat=lat + rng.randint(-20, 20),
                             lon=lon + rng.randint(-20, 20)) for _ in range(30)))


def glitch_log():
    """10,000 fixes in a 200 m square at 35 N 139 E, depths 2.0 to 30.0, and
    halfway through one fix at 0,0 with a depth of 1000.0."""
    rng = random.Random(9)
    lat_span = raw(0.2 * KM_LAT)
    lon_span = raw(0.2 * KM_LAT / math.cos(math.radians(35)))
    records = [dict(depth=rng.randint(20, 300), lat=raw(35) + rng.randint(0, lat_span),
                    lon=raw(139) + rng.randint(0, lon_span)) for _ in range(10000)]
    records.insert(5000, dict(depth=10000, lat=0, lon=0))
    return kvlgen.log(*records)


def across_log():
    """A track at 10 N from 179.99 E over 180 degrees to 179.99 W, 2.2 km,
    a fix every 5.5 m."""
    lons = list(range(raw(179.99), raw(180) + 1, 3)) + list(range(raw(-180) + 3, raw(-179.99) + 1, 3))
    return kvlgen.log(*(dict(depth=50 + i % 7, lat=raw(10), lon=lon) for i, lon in enumerate(lons)))


def near_log():
    """2,000 fixes in a 200 m square at 35 N 139 E and one fix 550 m north of
    it, in the same 0.01 degree of latitude as the square's north edge."""
    rng = random.Random(10)
    lat_span = raw(0.2 * KM_LAT)
    lon_span = raw(0.2 * KM_LAT / math.cos(math.radians(35)))
    records = [dict(depth=rng.randint(20, 300), lat=raw(35) + rng.randint(0, lat_span),
                    lon=raw(139) + rng.randint(0, lon_span)) for _ in range(2000)]
    records.insert(1000, dict(depth=100, lat=raw(35) + lat_span + raw(0.55 * KM_LAT), lon=raw(139)))
    return kvlgen.log(*records)


def mooring_log():
    """800 fixes at a mooring at 35 N 139 E, within 2 m, depths 3.0 to 3.4
    (the sounder left on), then a 200-fix run 2 km north-east, depths 5.0 to
    30.0: the run is the survey."""
    rng = random.Random(11)
    records = [dict(depth=rng.randint(30, 34), lat=raw(35) + rng.randint(-1, 1),
                    lon=raw(139) + rng.randint(-1, 1)) for _ in range(800)]
    step = raw(2 * KM_LAT / 200)
    records += [dict(depth=50 + i * 250 // 199, lat=raw(35) + (i + 1) * step,
                     lon=raw(139) + (i + 1) * step) for i in range(200)]
    return kvlgen.log(*records)


def still_log():
    """A sounder logging at anchor: 2,000 fixes at 35 N 139 E that flip
    between two neighbouring latitudes, all 3.0 deep, and halfway one fix
    at 0,0 with a depth of 1000.0."""
    records = [dict(depth=30, lat=raw(35) + i % 2, lon=raw(139)) for i in range(2000)]
    records.insert(1000, dict(depth=10000, lat=0, lon=0))
    return kvlgen.log(*records)


# Each row: its state, whether its picture is done, and the picture's
# numbers, attributes and readout; the picture of all logs as a last item.
PICTURES = """const figure = (where) => {
  const f = where && where.querySelector('figure.survey');
  if (!f) return null;
  const numbers = {};
  for (const dd of f.querySelectorAll('dd')) numbers[dd.dataset.key] = dd.textContent;
  const img = f.querySelector('img');
  return {numbers, frame: f.dataset.frame.split(',').map(Number),
          map: f.dataset.map.split(',').map(Number), bar: f.dataset.bar.split(',').map(Number),
          scale: f.dataset.scale.split(',').map(Number), alt: img.alt,
          natural: [img.naturalWidth, img.naturalHeight], src: img.src,
          said: f.querySelector('.survey-point').textContent,
          png: where.querySelector('a.png') ? where.querySelector('a.png').download : null};
};
const rows = [...document.querySelectorAll('#logs li')].map((li) => ({
  state: li.dataset.state, picture: li.dataset.picture || null, figure: figure(li)}));
return {rows, together: figure(document.getElementById('together')),
        togetherLogs: document.getElementById('together') ?
          Number(document.getElementById('together').dataset.logs) : 0};"""
PICTURES_DONE = ("const rows = [...document.querySelectorAll('#logs li')];"
                 "return rows.length === arguments[0] && rows.every((li) =>"
                 " li.dataset.state !== 'converting' && li.dataset.picture !== 'drawing');")
TOGETHER_SHOWN = ("const t = document.getElementById('together');"
                  "return t && Number(t.dataset.logs) === arguments[0] && t.querySelector('img').complete;")
SAID = "return document.querySelectorAll(arguments[0])[arguments[1]].querySelector('.survey-point').textContent;"
SAID_RE = re.compile(r"^Line (\d+) of (.+): latitude (\S+), longitude (\S+), depth (\S+?)( \(|$)")


def said_point(text):
    """(line number, CSV name, the line as the CSV has it) of the point the
    page says is pointed at, or None."""
    m = SAID_RE.match(text)
    return (int(m.group(1)), m.group(2), "%s,%s,%s" % m.group(3, 4, 5)) if m else None


def csv_numbers(points):
    """The numbers beside the picture of a CSV's `points` that does not cross
    180 degrees, as the CSV writes them, with none outside its frame."""
    by = lambda i: sorted(points, key=lambda p: p[i])  # noqa: E731
    field = lambda p, i: p[0].split(",")[i]  # noqa: E731
    return {"points": str(len(points)), "depth": "%s to %s" % (field(by(3)[0], 2), field(by(3)[-1], 2)),
            "north": field(by(1)[-1], 0), "south": field(by(1)[0], 0),
            "east": field(by(2)[-1], 1), "west": field(by(2)[0], 1), "outside": "none"}


def inside(frame, lat, lon):
    """Whether (lat, lon) lies in the picture's frame [north, south, west,
    east], its west-east extent read eastward from its west edge."""
    north, south, west, east = frame
    width = (east - west) % 360
    return south <= lat < north and (lon - west) % 360 < width


# Scrolls pixel (arguments[1], arguments[2]) of the img arguments[0], at
# whatever size it is shown, to the middle of the window. @return where it
# is in the window, once the scroll is painted (Firefox aims a pointer by
# what was painted last).
SCROLL_TO_PIXEL = """const [img, x, y] = arguments;
let r = img.getBoundingClientRect();
const scale = r.width / img.naturalWidth;
window.scrollBy({top: r.top + y * scale - innerHeight / 2, behavior: 'instant'});
r = img.getBoundingClientRect();
return new Promise((painted) => requestAnimationFrame(() => requestAnimationFrame(painted)))
  .then(() => [r.left + x * scale, r.top + y * scale]);"""


def pointer_to(driver, element, x, y):
    """Moves the mouse over pixel (x, y) of the picture `element` (an img)."""
    at = driver.script(SCROLL_TO_PIXEL, driver.element(element), x, y)
    driver.pointer_move(at[0], at[1])


def map_colours(rows, box, part):
    """{colour: count} of the pixels in one part of the map `box` (x, y, w,
    h): part (north, east) in 0/1 halves; the background left out."""
    x0, y0, w, h = box
    counts = {}
    for y in range(y0 + part[0] * h // 2, y0 + (part[0] + 1) * h // 2):
        for x in range(x0 + part[1] * w // 2, x0 + (part[1] + 1) * w // 2):
            counts[rows[y][x]] = counts.get(rows[y][x], 0) + 1
    background = rows[y0 + 1][x0 + 1]
    counts.pop(background, None)
    return counts


def picture_tests(opts, driver, scratch):
    """The picture under each log: where its points are, their colours,
    the numbers beside it, pointing at a point, the picture of all logs,
    the saved PNG; made from logs with a known shape. With --shots, the
    page at a phone's width after two logs, in light and dark."""
    check = Checks()
    failures = check.failures

    logs = {"corners.KVL": corners_log(), "east.KVL": east_log(), "glitch.KVL": glitch_log(),
            "track.KVL": b"".join(kvlgen.track(100000, 5)), "across.KVL": across_log(),
            "near.KVL": near_log(), "mooring.KVL": mooring_log(), "still.KVL": still_log(),
            "nopoint.KVL": kvlgen.log(*(dict(depth=d) for d in (0, 5, 10001, 65535)))}
    csvs = {}
    for name, data in logs.items():
        folder = os.path.join(scratch, name + ".native")
        os.mkdir(folder)
        write_log(os.path.join(folder, "trip.KVL"), data)
        csvs[name] = run_native(opts.native, folder)[1]
        with open(os.path.join(scratch, name), "wb") as f:
            f.write(data)

    def pick(names, together):
        """Picks the logs `names`; waits for their pictures, and for the
        picture of `together` logs."""
        driver.pick([os.path.join(scratch, n) for n in names])
        driver.wait_for(PICTURES_DONE, 600, len(names))
        try:
            if together:
                driver.wait_for(TOGETHER_SHOWN, 60, together)
        except RuntimeError:
            pass  # what is shown is checked

    saved = driver.saved
    page = "file://" + os.path.join(os.path.abspath(opts.page), "index.html")

    # Two logs: the corners survey and one 3 km east of it.
    driver.open(page)
    pick(["corners.KVL", "east.KVL"], 2)
    shown = driver.script(PICTURES)
    corners = shown["rows"][0]["figure"]
    points = csv_points(csvs["corners.KVL"])

    # The PNG saved is the one shown, opaque, and read here.
    png = None
    if corners and corners["png"] == "corners.png":
        driver.script("document.querySelector('#logs li a.png').click();")
        shown_bytes = base64.b64decode(driver.script(browsers.URL_BYTES, corners["src"]))
        png = saved("corners.png", len(shown_bytes))
        check("corners.png saved is the picture shown", png == shown_bytes)
    check("corners.KVL: a picture and its save link", png is not None, repr(corners))
    if png is None:
        return failures
    width, height, pixels = decode_png(png)
    check("corners.png: the size of the picture shown", [width, height] == corners["natural"],
          "%r vs %r" % ((width, height), corners["natural"]))
    check("corners.png: opaque", all(p[3] == 255 for row in pixels for p in row))

    # Each corner's colour in its own quarter, placed along the colour
    # bar as its depth lies between the least and the greatest.
    bar_x, bar_y, bar_w, bar_h = corners["bar"]
    bar = [pixels[bar_y + bar_h // 2][bar_x + i] for i in range(bar_w)]
    least, most = min(p[3] for p in points), max(p[3] for p in points)
    centres = {}
    for corner, (north, east, depth) in CORNERS.items():
        counts = map_colours(pixels, corners["map"], (1 - north, east))
        colour = max(counts, key=counts.get) if counts else None
        share = counts.get(colour, 0) / max(1, sum(counts.values()))
        check("corners.png: the %s quarter holds one colour" % corner, share > 0.95,
              "%.2f of its points' pixels" % share)
        at = min(range(bar_w), key=lambda i: sum((a - b) ** 2 for a, b in zip(bar[i], colour or (0, 0, 0))))
        want = (depth / 10 - least) / (most - least)
        check("corners.png: the %s colour (depth %.1f) is at %.2f of the bar" % (corner, depth / 10, want),
              abs(at / (bar_w - 1) - want) < 0.02, "at %.3f" % (at / (bar_w - 1)))
        x0, y0, w, h = corners["map"]
        xs = [x for y in range(y0, y0 + h) for x in range(x0, x0 + w) if pixels[y][x][:3] == (colour or ())[:3]]
        ys = [y for y in range(y0, y0 + h) for x in range(x0, x0 + w) if pixels[y][x][:3] == (colour or ())[:3]]
        centres[corner] = (sum(xs) / max(1, len(xs)), sum(ys) / max(1, len(ys)))
    # Shapes and distances as they are: 1 km east-west is as long as 1 km
    # north-south, and as long as the scale bar says.
    across = centres["north-east"][0] - centres["north-west"][0]
    down = centres["south-west"][1] - centres["north-west"][1]
    check("corners.png: 1 km east-west as long as 1 km north-south", abs(across / down - 1) < 0.03,
          "%.1f px vs %.1f px" % (across, down))
    metres, bar_px = corners["scale"]
    check("corners.png: the scale bar's length", abs(bar_px / metres * 1000 / down - 1) < 0.03,
          "%g m in %.1f px; 1 km is %.1f px" % (metres, bar_px, down))

    # The numbers beside it are the CSV's.
    numbers = corners["numbers"]
    want = csv_numbers(points)
    got = {k: numbers.get(k) for k in want}
    check("corners.KVL: the numbers beside the picture are the CSV's", got == want,
          "%r, expected %r" % (got, want))
    colour = numbers.get("colour", "")
    check("corners.KVL: the legend's ends are the least and greatest depth",
          colour.startswith("from %s " % want["depth"].split(" ")[0]) and
          (" to %s " % want["depth"].split(" ")[-1]) in colour and "drawn as" not in colour, repr(colour))

    # On a phone's width the picture is shown smaller, all of it.
    driver.window_size(400, 800)
    fits = driver.script("const img = document.querySelector('#logs li figure.survey img');"
                         "const e = document.documentElement;"
                         "return [innerWidth, img.getBoundingClientRect().right, e.scrollWidth, e.clientWidth];")
    check("corners.KVL: the picture fits a phone's width", fits[0] <= driver.narrowest and fits[1] <= fits[3]
          and fits[2] <= fits[3], "window, picture's right edge, page and view widths %r" % fits)

    # Pointing at the lone middle fix shows its line of the CSV.
    middle = next(i for i, p in enumerate(points) if p[3] == MIDDLE["depth"] / 10)
    north, south, west, east = corners["frame"]
    x0, y0, w, h = corners["map"]
    x = x0 + (points[middle][2] - west) / ((east - west) % 360) * w
    y = y0 + (north - points[middle][1]) / (north - south) * h
    img = driver.find("#logs li figure.survey img")
    pointer_to(driver, img, x, y)
    got = said_point(driver.script(SAID, "#logs li", 0) or "")
    check("corners.KVL: the mouse over the middle fix shows its line",
          got == (middle + 1, "corners.CSV", points[middle][0]),
          "%r, expected line %d %r" % (got, middle + 1, points[middle][0]))

    # By keyboard: End goes to the last fix written, Up to one north of it.
    driver.script("document.querySelector('#logs li .survey-view').focus();")
    driver.keys(browsers.END)
    got = said_point(driver.script(SAID, "#logs li", 0))
    check("corners.KVL: End shows the last line", got == (len(points), "corners.CSV", points[-1][0]),
          repr(got))
    driver.keys(browsers.UP)
    up = said_point(driver.script(SAID, "#logs li", 0))
    check("corners.KVL: Up shows a fix to the north, as its line has it",
          up is not None and points[up[0] - 1][0] == up[2] and
          points[up[0] - 1][1] > points[-1][1], repr(up))

    # Page Down from the first written dot goes through the dots in the
    # order written, to the last; Page Up comes back the same way.
    driver.keys(browsers.HOME)
    first = said_point(driver.script(SAID, "#logs li", 0))
    down = [first]
    for _ in range(len(points)):
        driver.keys(browsers.PAGE_DOWN)
        down.append(said_point(driver.script(SAID, "#logs li", 0)))
        if down[-1] == down[-2]:
            down.pop()
            break
    up = [down[-1]]
    for _ in range(len(down) - 1):
        driver.keys(browsers.PAGE_UP)
        up.append(said_point(driver.script(SAID, "#logs li", 0)))
    lines = [p[0] if p else None for p in down]
    check("corners.KVL: Page Down walks the dots in written order to the last line",
          None not in lines and lines == sorted(set(lines)) and lines[-1] == len(points)
          and len(lines) > 4, "lines %r" % lines[:8])
    check("corners.KVL: Page Up walks them back", up == down[::-1], "%r" % [p and p[0] for p in up][:8])

    # Both logs on one picture: every point of each inside its frame.
    both = shown["together"]
    east_points = csv_points(csvs["east.KVL"])
    check("all logs: a picture of both", both is not None and shown["togetherLogs"] == 2)
    if both:
        out = [p[0] for p in points + east_points if not inside(both["frame"], p[1], p[2])]
        check("all logs: the frame covers both logs", not out, "outside: %r" % out[:3])
        check("all logs: the points of both", both["numbers"]["points"] == str(len(points) + len(east_points)),
              repr(both["numbers"]["points"]))
        depths = [p[0].split(",")[2] for p in sorted(points + east_points, key=lambda p: p[3])]
        check("all logs: one depth scale for both", both["numbers"]["colour"].startswith(
            "from %s (light green) to %s (" % (depths[0], depths[-1])), repr(both["numbers"]["colour"]))

    # The zip holds the pictures, each as saved.
    driver.script("document.querySelector('#logs li:nth-child(2) a.png').click();")
    driver.script("document.querySelector('#together a.png').click();")
    east_png, all_png = saved("east.png"), saved("all-logs.png")
    content = saved_zip(driver)
    want = {"corners.CSV": csvs["corners.KVL"], "east.CSV": csvs["east.KVL"],
            "corners.png": png, "east.png": east_png, "all-logs.png": all_png}
    check("zip: the CSVs and the pictures", content == want,
          "members %r" % (sorted(content) if content else content))
    if opts.shots:
        # Last on this page: Firefox aims the mouse wrongly after a
        # screenshot of a scrolled page.
        shoot(driver, opts.shots, "light")

    # A glitch fix at 0,0 with a depth of 1000.0; repeats and invalid
    # records; a survey across 180 degrees; a log with no point.
    driver.open(page)
    names = ["glitch.KVL", "track.KVL", "across.KVL", "near.KVL", "mooring.KVL", "nopoint.KVL",
             "still.KVL"]
    pick(names, 6)
    shown = driver.script(PICTURES)
    glitch, track, across, near, mooring, nopoint, still = shown["rows"]

    points = csv_points(csvs["glitch.KVL"])
    figure = glitch["figure"]
    check("glitch.KVL: a picture", figure is not None)
    if figure:
        out = [p for p in points if not inside(figure["frame"], p[1], p[2])]
        said = figure["numbers"]["outside"]
        check("glitch.KVL: the points said to be outside are those outside the frame drawn",
              said.startswith("%d point" % len(out)) and any(p[1:3] == (0, 0) for p in out),
              "%r; %d outside it" % (said, len(out)))
        check("glitch.KVL: the fix at 0,0 said to be south-west", "to the south-west" in said, repr(said))
        square = [p for p in points if p[1:3] != (0, 0)]
        north, south, west, east = figure["frame"]
        fill = ((max(p[1] for p in square) - min(p[1] for p in square)) / (north - south),
                (max(p[2] for p in square) - min(p[2] for p in square)) / ((east - west) % 360))
        check("glitch.KVL: the 200 m square fills the picture", min(fill) > 0.8,
              "%.3f of its height, %.3f of its width" % fill)
        numbers = figure["numbers"]
        check("glitch.KVL: the depth range is the CSV's, 1000.0 included",
              numbers["depth"] == "2.0 to 1000.0", repr(numbers["depth"]))
        m = re.match(r"from (\S+) \(.*\) to (\S+) \(", numbers["colour"])
        check("glitch.KVL: the colours span the depths without the 1000.0, and say so",
              m is not None and float(m.group(2)) <= 30.0 and
              "1 point deeper than %s drawn as %s" % (m.group(2), m.group(2)) in numbers["colour"],
              repr(numbers["colour"]))

    # Its CSV is written, and read back, in pieces that cut lines.
    points = csv_points(csvs["track.KVL"])
    numbers = track["figure"]["numbers"] if track["figure"] else {}
    want = csv_numbers(points)
    got = {k: numbers.get(k) for k in want}
    check("track.KVL: the points counted are the CSV's lines, the numbers its numbers", got == want,
          "%r, expected %r (of %d records)" % (got, want, 100000))

    points = csv_points(csvs["across.KVL"])
    figure = across["figure"]
    check("across.KVL: a picture", figure is not None)
    if figure:
        north, south, west, east = figure["frame"]
        check("across.KVL: framed across 180 degrees, every point in it",
              (east - west) % 360 < 0.1 and all(inside(figure["frame"], p[1], p[2]) for p in points) and
              figure["numbers"]["outside"] == "none", "frame %r, %r" % (figure["frame"], figure["numbers"]))
        check("across.KVL: west and east edges", (figure["numbers"]["west"], figure["numbers"]["east"]) ==
              ("179.99000", "-179.99000"), repr(figure["numbers"]))
        # In one piece: the track's pixels, column by column, with no gap.
        driver.script("document.querySelectorAll('#logs li a.png')[2].click();")
        _, _, pixels = decode_png(saved("across.png") or b"")
        x0, y0, w, h = figure["map"]
        background = pixels[y0 + 1][x0 + 1]
        columns = [x for x in range(x0, x0 + w)
                   if any(pixels[y][x] != background for y in range(y0, y0 + h))]
        check("across.KVL: drawn in one piece", columns and columns[-1] - columns[0] + 1 == len(columns)
              and len(columns) > w / 2, "columns %r" % (columns[:3] + columns[-3:]))


    # A fix 550 m off a 200 m square is left out of its frame wherever
    # the 0.01 degree bands fall.
    points = csv_points(csvs["near.KVL"])
    figure = near["figure"]
    check("near.KVL: a picture", figure is not None)
    if figure:
        square = points[:1000] + points[1001:]
        north, south, west, east = figure["frame"]
        fill = (max(p[1] for p in square) - min(p[1] for p in square)) / (north - south)
        said = figure["numbers"]["outside"]
        check("near.KVL: the square fills the picture, the fix 550 m north is outside it",
              fill > 0.8 and said == "1 point: 1 to the north" and
              not inside(figure["frame"], points[1000][1], points[1000][2]),
              "%.3f of its height; %r" % (fill, said))

    # Hours at a mooring do not frame the picture on the mooring, nor
    # colour the survey as the mooring's depth.
    points = csv_points(csvs["mooring.KVL"])
    figure = mooring["figure"]
    check("mooring.KVL: a picture", figure is not None)
    if figure:
        numbers = figure["numbers"]
        check("mooring.KVL: every point framed, the run included", numbers["outside"] == "none" and
              all(inside(figure["frame"], p[1], p[2]) for p in points), repr(numbers["outside"]))
        check("mooring.KVL: the colours span every depth", "drawn as" not in numbers["colour"] and
              numbers["colour"].startswith("from 3.0 (") and " to 30.0 (" in numbers["colour"],
              repr(numbers["colour"]))

    # Two latitudes, one longitude, one depth: the glitch is no quartile.
    figure = still["figure"]
    check("still.KVL: a picture", figure is not None)
    if figure:
        numbers = figure["numbers"]
        check("still.KVL: the fix at 0,0 outside the frame, the colours on 3.0",
              numbers["outside"] == "1 point: 1 to the south-west" and
              "1 point deeper than 3.0 drawn as 3.0" in numbers["colour"] and
              figure["frame"][0] - figure["frame"][1] < 0.01,
              "%r, frame %r" % (numbers, figure["frame"]))

    check("nopoint.KVL: converted, with no picture and no PNG",
          nopoint["state"] != "converting" and nopoint["picture"] == "none" and nopoint["figure"] is None,
          repr(nopoint))

    # In dark mode the page's colours change, the picture's do not.
    dark = browsers.start(driver.engine, driver.downloads_dir, dark=True)
    try:
        dark.open(page)
        check("dark mode: the page is told the system is dark",
              dark.script("return matchMedia('(prefers-color-scheme: dark)').matches;"))
        dark.pick([os.path.join(scratch, n) for n in ("corners.KVL", "east.KVL")])
        dark.wait_for(PICTURES_DONE, 600, 2)
        src = dark.script(PICTURES)["rows"][0]["figure"]["src"]
        dark_png = base64.b64decode(dark.script(browsers.URL_BYTES, src))
        check("dark mode: the same PNG as in light mode", dark_png == png)
        check("dark mode: the page's own colours change",
              dark.script(BACKGROUND) != driver.script(BACKGROUND),
              "background %r" % dark.script(BACKGROUND))
        if opts.shots:
            dark.window_size(400, 800)
            shoot(dark, opts.shots, "dark")
    finally:
        dark.quit()
    return failures


# The colour of the page's background.
BACKGROUND = "return getComputedStyle(document.body).backgroundColor;"


def shoot(driver, folder, mode):
    """Screenshots of the page at its top and at the first picture, as
    ENGINE-MODE-top.png and ENGINE-MODE-picture.png in `folder`."""
    os.makedirs(folder, exist_ok=True)
    # Each shot once the scroll is painted (WebKit paints after the script).
    painted = "return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));"
    for where in ("top", "picture"):
        if where == "top":
            driver.script("window.scrollTo(0, 0);")
        else:
            driver.script("document.querySelector('#logs li figure.survey').scrollIntoView(true);")
        driver.script(painted)
        with open(os.path.join(folder, "%s-%s-%s.png" % (driver.engine, mode, where)), "wb") as f:
            f.write(driver.screenshot())


def zip_tests(opts):
    """The release zip holds the page that was tested, byte for byte, in one
    folder named after the zip, with the licence and the README."""
    failures = []
    folder = os.path.basename(opts.zip)[:-len(".zip")]
    with zipfile.ZipFile(opts.zip) as z:
        members = {i.filename: z.read(i) for i in z.infolist() if not i.is_dir()}
    page = sorted(os.listdir(opts.page))
    want = sorted(["%s/%s" % (folder, n) for n in page + ["LICENSE", "README.md"]])
    if sorted(members) != want:
        failures.append("members %r, expected %r" % (sorted(members), want))
    for name in page:
        with open(os.path.join(opts.page, name), "rb") as f:
            same = members.get("%s/%s" % (folder, name)) == f.read()
        print("%s %s" % ("ok  " if same else "FAIL", name))
        if not same:
            failures.append("%s differs from the page tested" % name)
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("where", choices=("node", "page", "pictures", "zip"))
    parser.add_argument("--page", required=True)
    parser.add_argument("--native")
    parser.add_argument("--node", default="node")
    parser.add_argument("--zip")
    parser.add_argument("--engine", choices=browsers.ENGINES, default="chromium")
    parser.add_argument("--report", help="a file to add the engine's version or why it was skipped to")
    parser.add_argument("--shots", help="a folder for screenshots of the page (pictures)")
    opts = parser.parse_args()
    opts.page = os.path.abspath(opts.page)
    if opts.where == "zip":
        failures = zip_tests(opts)
    else:
        opts.native = os.path.abspath(opts.native or "")
        if not os.access(opts.native, os.X_OK):
            print("FAIL no native program at %s (build the release preset first)" % opts.native)
            return 1
        if opts.where == "node":
            failures = node_tests(opts)
        else:
            scratch = tempfile.mkdtemp(prefix="keldro-web-")
            downloads = os.path.join(scratch, "downloads")
            os.mkdir(downloads)
            driver = None
            try:
                driver = browsers.start_or_skip(opts.engine, downloads, opts.report, opts.where)
                if driver is None:
                    return browsers.SKIPPED
                failures = {"page": page_tests, "pictures": picture_tests}[opts.where](
                    opts, driver, scratch)
            finally:
                if driver:
                    driver.quit()
                shutil.rmtree(scratch, ignore_errors=True)
    for f in failures:
        print("    " + f)
    print("%s: %d failure(s)" % ("FAIL" if failures else "ok", len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
