#!/usr/bin/env python3
"""The browser page checked against the native program, byte for byte.

    web_tests.py node --page DIR --native PROGRAM [--node NODE]
    web_tests.py chromium --page DIR --native PROGRAM
    web_tests.py zip --page DIR --zip keldro-VERSION-web.zip

node: the page's worker code and the WebAssembly module run in node, posing
as a browser worker (tests/web/node_worker.js), on every log of the
end-to-end table (tests/cli/cli_tests.py), the ones over 2 and 4 GiB
included; the report text and the CSV must be the native program's. Then
the names a browser gives (a folder, an empty name, a name too long, ...)
and a log that cannot be read, each with the message the program gives.

chromium: the page in headless Chromium, driven through chromedriver by a
small WebDriver client: opened from a file:// URL, two logs picked and
three dropped (one of them empty, one with a name the program refuses), the
summaries and messages checked, every CSV saved through its link and the
zip of them all saved and compared with the native program's CSVs; a log
over 4 GiB, its progress bar watched; then the page served once over
http://127.0.0.1, a log converted there and its CSV saved by keyboard.

zip: the release zip holds exactly the page tested, with LICENSE and README.md.
"""
import argparse
import base64
import functools
import http.server
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "cli"))
import cli_tests  # noqa: E402
import kvlgen  # noqa: E402

NO_KVL = cli_tests.NO_KVL.decode()
NO_READ = cli_tests.NO_READ.decode()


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
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return failures


# --- a small WebDriver client --------------------------------------------

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriver:
    def __init__(self, downloads):
        self.port = free_port()
        self.driver = subprocess.Popen(["chromedriver", "--port=%d" % self.port],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.profile = tempfile.mkdtemp(prefix="keldro-chromium-")
        deadline = time.monotonic() + 30
        while True:
            try:
                self.call("GET", "/status")
                break
            except (urllib.error.URLError, ConnectionError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        args = ["--headless", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--disable-dev-shm-usage", "--user-data-dir=" + self.profile]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        prefs = {"download.default_directory": downloads,
                 "download.prompt_for_download": False,
                 "profile.default_content_setting_values.automatic_downloads": 1}
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": shutil.which("chromium") or "chromium",
                                   "args": args, "prefs": prefs}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]
        # Headless Chromium saves downloads only when told where.
        self.call("POST", "/session/%s/goog/cdp/execute" % self.session,
                  {"cmd": "Browser.setDownloadBehavior",
                   "params": {"behavior": "allow", "downloadPath": downloads}})

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data,
                                         method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=600) as response:
                return json.loads(response.read().decode())["value"]
        except urllib.error.HTTPError as e:
            raise RuntimeError("WebDriver %s %s: %s" % (method, path, e.read().decode()))

    def s(self, path):
        return "/session/%s%s" % (self.session, path)

    def open(self, url):
        self.call("POST", self.s("/url"), {"url": url})

    def find(self, css):
        return self.call("POST", self.s("/element"),
                         {"using": "css selector", "value": css})[ELEMENT]

    def send_keys(self, element, text):
        self.call("POST", self.s("/element/%s/value" % element), {"text": text})

    def keys(self, *keys):
        """Presses and releases each key in turn, on whatever has the focus."""
        actions = []
        for key in keys:
            actions += [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]
        self.call("POST", self.s("/actions"),
                  {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})

    def script(self, source, *args):
        return self.call("POST", self.s("/execute/sync"), {"script": source, "args": list(args)})

    def wait_for(self, source, timeout=600, *args):
        deadline = time.monotonic() + timeout
        while True:
            value = self.script(source, *args)
            if value:
                return value
            if time.monotonic() > deadline:
                raise RuntimeError("timed out waiting for: " + source)
            time.sleep(0.1)

    def quit(self):
        try:
            self.call("DELETE", self.s(""))
        finally:
            self.driver.terminate()
            self.driver.wait(10)
            shutil.rmtree(self.profile, ignore_errors=True)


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
TAB, ENTER = "\ue004", "\ue007"  # WebDriver's key codes
CLICK_SAVE = "document.querySelectorAll('#logs li')[arguments[0]].querySelector('a.csv').click();"
# [state, fraction of the progress bar] of row arguments[0].
PROGRESS = ("const li = document.querySelectorAll('#logs li')[arguments[0]];"
            "const bar = li.querySelector('progress');"
            "return [li.dataset.state, bar.max > 0 ? bar.value / bar.max : 0];")


def read_zip(path):
    """{name: bytes} of a stored zip, or None while it is not all there. Each
    member's local header must agree with its central directory entry and
    its data with the CRC-32 in both (zipfile itself reads only the
    central directory's)."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
        with zipfile.ZipFile(path) as z:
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
    except (OSError, zipfile.BadZipFile, struct.error):
        return None


def wait_for_file(path, size, timeout=120):
    """Waits until Chromium has finished saving `path` (`size` bytes)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(path) and os.path.getsize(path) == size:
            return True
        time.sleep(0.1)
    return False


def chromium_tests(opts):
    failures = []
    scratch = tempfile.mkdtemp(prefix="keldro-web-")
    downloads = os.path.join(scratch, "downloads")
    os.mkdir(downloads)
    driver = None
    server = None

    def check(what, ok, detail=""):
        print("%s %s" % ("ok  " if ok else "FAIL", what))
        if not ok:
            failures.append("%s %s" % (what, detail))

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

        driver = WebDriver(downloads)
        driver.open("file://" + os.path.join(os.path.abspath(opts.page), "index.html"))
        driver.send_keys(driver.find("#picker"),
                         "\n".join(os.path.join(scratch, name) for name, _ in picked))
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
            path = os.path.join(downloads, csv_name)
            saved = wait_for_file(path, len(csv))
            same = False
            if saved:
                with open(path, "rb") as f:
                    same = f.read() == csv
            check("file:// row %d: saved %s is the program's CSV" % (i, csv_name), same)

        # All of them as one zip: the CSVs under their names, CRCs right.
        driver.script("document.getElementById('zip').click();")
        zip_path = os.path.join(downloads, "keldro-csv.zip")
        members = {name: csv for _, name, csv in want if name is not None}
        deadline = time.monotonic() + 60
        content = None
        while content is None and time.monotonic() < deadline:
            content = read_zip(zip_path)
            if content is None:
                time.sleep(0.2)
        check("zip of all CSVs holds each one, byte for byte", content == members,
              "got %r" % (sorted(content) if content else content))

        # A log over 4 GiB, read past the 32-bit offsets: the program's
        # counts and CSV, and a progress bar that moved on the way.
        big_case = next(c for c in cli_tests.CASES if c.name == "log_over_4_gib")
        big_folder = os.path.join(scratch, "big.native")
        os.mkdir(big_folder)
        write_log(os.path.join(big_folder, "trip.KVL"), big_case.setup["big.KVL"])
        big_text, big_csv = run_native(opts.native, big_folder)
        driver.send_keys(driver.find("#picker"), os.path.join(big_folder, "trip.KVL"))
        seen = 0.0
        deadline = time.monotonic() + 1800
        while time.monotonic() < deadline:
            state = driver.script(PROGRESS, 5)
            if state[0] != "converting":
                break
            seen = max(seen, state[1])
            time.sleep(0.5)
        row = driver.script(ROWS)[5]
        check("file:// log over 4 GiB: text", row["text"] == big_text,
              "%r, expected %r" % (row["text"], big_text))
        check("file:// log over 4 GiB: progress shown on the way", 0 < seen < 1,
              "largest fraction seen %r" % seen)
        same = False
        if row["csv"] == "trip.CSV":
            driver.script(CLICK_SAVE, 5)
            path = os.path.join(downloads, "trip.CSV")
            if wait_for_file(path, len(big_csv)):
                with open(path, "rb") as f:
                    same = f.read() == big_csv
        check("file:// log over 4 GiB: saved trip.CSV is the program's CSV", same)

        # A log changed on disk while the page reads it: Chromium fails the
        # reads of a File begun after a change, and the page begins one every
        # 64 MiB, so the conversion must fail rather than finish. The log is
        # 2 GiB (mostly a hole), so that its time can be changed early on.
        changed = os.path.join(scratch, "changed.KVL")
        write_log(changed, kvlgen.log(cli_tests.A, cli_tests.B))
        os.truncate(changed, 2 << 30)
        driver.send_keys(driver.find("#picker"), changed)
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
        check("file:// log changed while read: changed part way", changed_at is not None
              and changed_at < 0.9, "at %r of the log" % changed_at)
        check("file:// log changed while read: text", row["text"] == NO_READ,
              "%r, expected %r" % (row["text"], NO_READ))
        check("file:// log changed while read: no CSV offered", row["csv"] is None,
              repr(row["csv"]))

        # The same page from a web server: one log there.
        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                pass

        handler = functools.partial(Quiet, directory=opts.page)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        driver.open("http://127.0.0.1:%d/index.html" % server.server_address[1])
        driver.send_keys(driver.find("#picker"), os.path.join(scratch, picked[0][0]))
        driver.wait_for(ALL_DONE, 600, 1)
        row = driver.script(ROWS)[0]
        check("http:// track.KVL: text", row["text"] == native[0][0], repr(row["text"]))
        # By keyboard alone: Tab reaches the picker, then the save link,
        # and Enter saves.
        os.remove(os.path.join(downloads, "track.CSV"))
        focused = "const e = document.activeElement; return e.id || e.className;"
        driver.keys(TAB)
        check("http:// Tab reaches the picker", driver.script(focused) == "picker",
              repr(driver.script(focused)))
        driver.keys(TAB)
        check("http:// Tab reaches the save link", driver.script(focused) == "csv",
              repr(driver.script(focused)))
        driver.keys(ENTER)
        path = os.path.join(downloads, "track.CSV")
        same = False
        if wait_for_file(path, len(native[0][1])):
            with open(path, "rb") as f:
                same = f.read() == native[0][1]
        check("http:// track.CSV saved is the program's CSV", same)
    finally:
        if server:
            server.shutdown()
        if driver:
            driver.quit()
        shutil.rmtree(scratch, ignore_errors=True)
    return failures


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
    parser.add_argument("where", choices=("node", "chromium", "zip"))
    parser.add_argument("--page", required=True)
    parser.add_argument("--native")
    parser.add_argument("--node", default="node")
    parser.add_argument("--zip")
    opts = parser.parse_args()
    opts.page = os.path.abspath(opts.page)
    if opts.where == "zip":
        failures = zip_tests(opts)
        for f in failures:
            print("    " + f)
        print("%s: %d failure(s)" % ("FAIL" if failures else "ok", len(failures)))
        return 1 if failures else 0
    opts.native = os.path.abspath(opts.native or "")
    if not os.access(opts.native, os.X_OK):
        print("FAIL no native program at %s (build the release preset first)" % opts.native)
        return 1
    failures = node_tests(opts) if opts.where == "node" else chromium_tests(opts)
    for f in failures:
        print("    " + f)
    print("%s: %d failure(s)" % ("FAIL" if failures else "ok", len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
