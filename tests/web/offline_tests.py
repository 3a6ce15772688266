#!/usr/bin/env python3
"""The page as a served, installed app, in a browser (--engine chromium,
firefox or webkit; see browsers.py) against static servers that the tests
start on 127.0.0.1:

    offline_tests.py --page DIR --native PROGRAM --cmake CMAKE
                     --sw-template web/sw.js --sw-script web/service_worker.cmake
                     --icons web/draw_icons.py [--engine E] [--report FILE]

offline      visited once, then the server stopped and the HTTP cache off:
             every file of the page still comes, the folder's own URL
             gives the page, and a log converts as the native program does
redirect     the same from a host that sends index.html on to the folder
sw-hash      the worker's cache name changes with any one file of the
             page, and the build's sw.js is what the script makes
update       build A served with an old Last-Modified and visited; then B
             half uploaded (its sw.js and index.html beside A's files):
             not installed, no cache left; then build B whole: the page
             offers B, and once taken every file it has is B's and A's
             cache is gone
install      Chromium finds no manifest or installability errors; each
             icon is the size the manifest says, the maskable and Apple
             ones opaque; the icons come out the same when drawn again
             (Chromium only)
launch       logs handed to the page as an installed app's launch (file
             handles from the origin's private file system) convert as
             dropped ones; one whose file is gone gets "Can't open"
             (Chromium only)
file         opened from file://, where register() rejects: no error
             left unhandled, no update offered
insecure     served over plain http under a name other than localhost
             (no secure context, no service workers): no error, logs convert
             (where the browser can send a name to 127.0.0.1)

A test an engine cannot run is said as SKIPPED, with the reason.

    offline_tests.py ... --only update install    runs some of them.
"""
import argparse
import base64
import filecmp
import http.server
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import browsers  # noqa: E402
from web_tests import ALL_DONE, ROWS, Checks, cli_tests, kvlgen, run_native  # noqa: E402

# The bytes of `arguments[0]` as the page gets it (through the service
# worker when one controls the page), base64, or null if the fetch fails.
FETCH = """return fetch(arguments[0], {cache: 'no-store'})
  .then((r) => r.ok ? r.arrayBuffer() : null)
  .then((b) => b && btoa(Array.from(new Uint8Array(b), (c) => String.fromCharCode(c)).join('')))
  .catch(() => null);"""
# The CSV of row arguments[0], base64, or null.
CSV = """const a = document.querySelectorAll('#logs li')[arguments[0]].querySelector('a.csv');
return a ? fetch(a.href).then((r) => r.arrayBuffer())
  .then((b) => btoa(Array.from(new Uint8Array(b), (c) => String.fromCharCode(c)).join(''))) : null;"""
HAS_B = "return new XMLSerializer().serializeToString(document).includes('keldro build B')"
OFFERED = "return !document.getElementById('update').hidden"
READY = "return navigator.serviceWorker.ready.then((r) => r.active.scriptURL)"
CACHES = "return caches.keys()"
# A year and more before any build: a browser keeps a file served with
# this Last-Modified (and nothing else) for weeks without asking again.
OLD = time.mktime((2020, 1, 1, 0, 0, 0, 0, 0, -1))


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class QuietServer(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # A browser that goes away mid-answer (a tab closed, a reload, the
        # browser quit) is no failure of the page.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


class Server:
    """A static server as `python3 -m http.server` is (Last-Modified from
    the files' times, no Cache-Control), serving whichever folder `root`
    names at the time of each request."""

    def __init__(self, root):
        self.root = root
        self.delay = 0  # seconds before each answer but sw.js's
        self.redirect_index = False  # index.html sent on to the folder
        self.no_store = False  # every answer with Cache-Control: no-store
        self.asked = []  # the paths asked for, in order
        self.port = browsers.free_port()
        self.httpd = None
        self.start()

    def start(self):
        owner = self

        class Handler(Quiet):
            # The folder of the moment: Chromium opens connections ahead
            # of its requests, so a handler may be made before a switch.
            def translate_path(self, path):
                self.directory = owner.root
                return super().translate_path(path)

            def send_head(self):
                owner.asked.append(self.path)
                if not self.path.endswith("/sw.js"):
                    time.sleep(owner.delay)
                if owner.redirect_index and self.path == "/index.html":
                    self.send_response(301)
                    self.send_header("Location", "/")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return None
                return super().send_head()

            def end_headers(self):
                if owner.no_store:
                    self.send_header("Cache-Control", "no-store")
                super().end_headers()

        self.httpd = QuietServer(("127.0.0.1", self.port), Handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        if self.httpd:
            self.httpd.shutdown()
            self.httpd.server_close()
            self.httpd = None

    def url(self, path="", host="127.0.0.1"):
        return "http://%s:%d/%s" % (host, self.port, path)


def browser(opts, scratch, **options):
    return browsers.start(opts.engine, os.path.join(scratch, "downloads"), **options)


def unhandled_scope(driver):
    """What an engine's check of errors left unhandled covers, if not all."""
    return "" if driver.load_errors else " after loading (no script runs before the page's own here)"


def poll(driver, script, timeout, *args):
    """The script's value once truthy; None after `timeout` seconds. A
    page between two documents answers with an error: asked again."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            value = driver.script(script, *args)
            if value:
                return value
        except RuntimeError:
            pass
        time.sleep(0.2)
    return None


def visit(driver, url):
    """Opens `url`; returns the page's title, or what went wrong."""
    try:
        driver.open(url)
        return driver.script("return document.title")
    except RuntimeError as e:
        return str(e)[:300]


def page_files(page):
    """The page's files that its service worker keeps: all but itself."""
    return sorted(name for name in os.listdir(page) if name != "sw.js")


def write_worker(opts, page, out=None):
    """The page's sw.js made again for the files in `page`, as the build
    makes it; returns its text."""
    out = out or os.path.join(page, "sw.js")
    subprocess.run([opts.cmake, "-DPAGE=" + page, "-DFILES=" + " ".join(page_files(page)),
                    "-DTEMPLATE=" + opts.sw_template, "-DOUT=" + out, "-P", opts.sw_script],
                   check=True, stdout=subprocess.DEVNULL)
    with open(out) as f:
        return f.read()


def convert(driver, scratch, native_program, rows_before=0):
    """Picks a boat track log; (the row's text, its CSV bytes or None, the
    native program's text and CSV)."""
    folder = tempfile.mkdtemp(dir=scratch)
    path = os.path.join(folder, "trip.KVL")
    with open(path, "wb") as f:
        f.write(b"".join(kvlgen.track(3000, 7)))
    native = run_native(native_program, folder)
    driver.pick([path])
    if not poll(driver, ALL_DONE, 300, rows_before + 1):
        return None, None, native
    row = driver.script(ROWS)[rows_before]
    csv = driver.script(CSV, rows_before)
    return row["text"], csv and base64.b64decode(csv), native


# --- the tests ----------------------------------------------------------------

def offline_test(opts, scratch, check):
    page = os.path.join(scratch, "page")
    shutil.copytree(opts.page, page)
    server = Server(page)
    # Nothing kept by the HTTP cache: what comes once the server is gone
    # comes from the service worker.
    server.no_store = True
    driver = browser(opts, scratch)
    try:
        driver.open(server.url("index.html"))
        check("offline: a worker is active after the first visit",
              poll(driver, READY, 60) == server.url("sw.js"))
        server.stop()
        driver.disable_cache()
        title = visit(driver, server.url("index.html"))
        if not check("offline: the page opens with the server gone", "keldro" in title, title):
            return
        missing = []
        for name in page_files(page):
            got = driver.script(FETCH, name)
            with open(os.path.join(page, name), "rb") as f:
                if got is None or base64.b64decode(got) != f.read():
                    missing.append(name)
        check("offline: every file of the page comes, as built", not missing, repr(missing))
        text, csv, (native_text, native_csv) = convert(driver, scratch, opts.native)
        check("offline: a log converts to the program's text", text == native_text,
              "%r, expected %r" % (text, native_text))
        check("offline: and to its CSV, byte for byte", csv == native_csv)
        errors = driver.errors()
        check("offline: nothing left unhandled" + unhandled_scope(driver), errors == [], repr(errors))
        # The folder itself, as a server gives index.html for it.
        title = visit(driver, server.url(""))
        check("offline: the folder's URL gives the page", "keldro" in title, title)
    finally:
        driver.quit()
        server.stop()


def redirect_test(opts, scratch, check):
    """A host that sends index.html on to the folder's URL, as some do."""
    server = Server(opts.page)
    server.redirect_index = True
    driver = browser(opts, scratch)
    try:
        driver.open(server.url("index.html"))
        check("redirect: a worker is active after the first visit",
              poll(driver, READY, 60) == server.url("sw.js"))
        server.stop()
        for path in ("index.html", ""):
            title = visit(driver, server.url(path))
            check("redirect: /%s opens with the server gone" % path, "keldro" in title, title)
    finally:
        driver.quit()
        server.stop()


def hash_test(opts, scratch, check):
    """Each file changed alone changes sw.js (the name of its cache: the
    list of files stays), and the build's own sw.js is the one the script
    makes from the build's files."""
    page = os.path.join(scratch, "hash")
    shutil.copytree(opts.page, page)
    built = open(os.path.join(opts.page, "sw.js")).read()
    again = write_worker(opts, page)
    check("sw-hash: the build's sw.js is what the script makes", again == built)
    for name in page_files(page):
        path = os.path.join(page, name)
        with open(path, "rb") as f:
            original = f.read()
        with open(path, "ab") as f:
            f.write(b"\n")
        changed = write_worker(opts, page, os.path.join(scratch, "sw-changed.js"))
        with open(path, "wb") as f:
            f.write(original)
        check("sw-hash: a change to %s makes another sw.js" % name, changed != again)


# How each kind of file of a build is marked as build A or B.
def mark(name, data, marker):
    if name.endswith(".webmanifest"):
        manifest = json.loads(data)
        manifest["description"] += " " + marker
        return json.dumps(manifest, indent=2).encode()
    tail = {".html": "<!-- %s -->\n", ".svg": "<!-- %s -->\n", ".js": "// %s\n",
            ".txt": "%s\n", ".png": "%s"}[os.path.splitext(name)[1]]
    return data + (tail % marker).encode()


def update_test(opts, scratch, check):
    builds = {}  # A or B: its folder
    for build in "AB":
        page = os.path.join(scratch, "build-" + build)
        shutil.copytree(opts.page, page)
        for name in page_files(page):
            path = os.path.join(page, name)
            with open(path, "rb") as f:
                data = f.read()
            with open(path, "wb") as f:
                f.write(mark(name, data, "keldro build %s" % build))
        write_worker(opts, page)
        builds[build] = page
        if build == "A":
            # Served as an old file is: a browser keeps it without asking.
            for name in os.listdir(page):
                os.utime(os.path.join(page, name), (OLD, OLD))
    server = Server(builds["A"])
    driver = browser(opts, scratch)
    try:
        driver.open(server.url("index.html"))
        poll(driver, READY, 60)
        driver.open(server.url("index.html"))
        check("update: build A controls the page",
              poll(driver, "return navigator.serviceWorker.controller !== null", 10))
        old = [n for n in driver.script(CACHES) if n.startswith("keldro ")]
        # B half uploaded: its sw.js and index.html beside A's other files.
        # B's worker must not install with them, nor leave a cache.
        mixed = os.path.join(scratch, "build-mixed")
        shutil.copytree(builds["A"], mixed)
        for name in ("sw.js", "index.html"):
            shutil.copy(os.path.join(builds["B"], name), os.path.join(mixed, name))
        server.root = mixed
        server.asked.clear()
        driver.open(server.url("index.html"))
        deadline = time.monotonic() + 60
        while "/keldro-wasm.js" not in server.asked and time.monotonic() < deadline:
            time.sleep(0.2)
        settled = poll(driver, "return navigator.serviceWorker.getRegistration()"
                               ".then((r) => r.installing === null)", 60)
        state = driver.script("return navigator.serviceWorker.getRegistration()"
                              ".then((r) => [r.waiting !== null, r.active && r.active.scriptURL])")
        names = [n for n in driver.script(CACHES) if n.startswith("keldro ")]
        got = driver.script(FETCH, "keldro.js")
        check("update: a half-uploaded build B is fetched, not installed, and leaves no cache",
              "/keldro-wasm.js" in server.asked and settled and state[0] is False and names == old
              and b"keldro build A" in base64.b64decode(got or ""),
              "asked %r, waiting/active %r, caches %r" % (server.asked[-3:], state, names))
        # B's files come slowly, as on a poor network: a second tab of the
        # page opened while B is being fetched must offer it too.
        server.root = builds["B"]
        server.delay = 3
        driver.open(server.url("index.html"))
        check("update: build B found", poll(
            driver, "return navigator.serviceWorker.getRegistration()"
                    ".then((r) => r.installing !== null)", 60))
        first = driver.new_tab()
        driver.open(server.url("index.html"))
        offered = poll(driver, OFFERED, 60)
        check("update: build B offered in a tab opened while it was fetched", offered)
        second = driver.tab()
        driver.to_tab(first)
        check("update: and in the tab open when it was found", poll(driver, OFFERED, 10))
        driver.to_tab(second)
        if offered:
            driver.script("document.querySelector('#update button').click();")
        taken = poll(driver, HAS_B, 60)
        check("update: the page reloads with build B", taken)
        driver.to_tab(first)
        driver.script("document.querySelector('#update button').click();")
        check("update: and so does the other tab, asked after", poll(driver, HAS_B, 60))
        # From here on only the cache can answer.
        server.stop()
        stale = []
        for name in page_files(builds["B"]):
            got = driver.script(FETCH, name)
            data = base64.b64decode(got) if got else b""
            if b"keldro build B" not in data or b"keldro build A" in data:
                stale.append(name)
        check("update: every file the page has is build B's", not stale, repr(stale))
        names = [n for n in driver.script(CACHES) if n.startswith("keldro ")]
        check("update: only build B's cache is left", len(names) == 1 and len(old) == 1
              and names != old, "%r, A's %r" % (names, old))
        errors = driver.errors()
        check("update: nothing left unhandled" + unhandled_scope(driver), errors == [], repr(errors))
    finally:
        driver.quit()
        server.stop()


def png_facts(data):
    """(width, height, colour type) of a PNG, after checking its chunks'
    CRCs; None if it is no PNG."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    at, facts = 8, None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if struct.unpack(">I", data[at + 8 + length:at + 12 + length])[0] != zlib.crc32(kind + body):
            return None
        if kind == b"IHDR":
            width, height, _, colour = struct.unpack(">IIBB", body[:10])
            facts = (width, height, colour)
        at += 12 + length
        if kind == b"IEND":
            break
    return facts


def install_test(opts, scratch, check):
    server = Server(opts.page)
    driver = browser(opts, scratch)
    try:
        driver.open(server.url("index.html"))
        poll(driver, READY, 60)
        got = driver.devtools("Page.getAppManifest")
        check("install: the manifest parses with no errors", got.get("errors") == [],
              repr(got.get("errors")))
        manifest = got.get("manifest", {})
        check("install: standalone, started and scoped in the page's folder",
              (manifest.get("display"), manifest.get("startUrl"), manifest.get("scope"))
              == ("kStandalone", server.url("index.html"), server.url()), repr(manifest))
        errors = driver.devtools("Page.getInstallabilityErrors")["installabilityErrors"]
        check("install: Chromium finds it installable", errors == [], repr(errors))
        # Each icon as the manifest and the page declare it.
        declared = json.loads(got["data"])["icons"]
        declared.append({"src": "apple-touch-icon.png", "sizes": "180x180", "purpose": "apple"})
        check("install: a link to the Apple touch icon",
              driver.script("return document.querySelector('link[rel=apple-touch-icon]')"
                            ".getAttribute('href')") == "apple-touch-icon.png")
        for icon in declared:
            with open(os.path.join(opts.page, icon["src"]), "rb") as f:
                data = f.read()
            if icon["src"].endswith(".svg"):
                check("install: %s is an SVG" % icon["src"], data.startswith(b"<svg "))
                continue
            facts = png_facts(data)
            size = tuple(int(n) for n in icon["sizes"].split("x"))
            # Opaque where a launcher or iOS fills the corners itself.
            opaque = icon.get("purpose") in ("maskable", "apple")
            want = size + ((2,) if opaque else (6,))
            check("install: %s is %s" % (icon["src"], "x".join(map(str, want[:2]))
                                        + (", opaque" if opaque else "")),
                  facts == want, repr(facts))
        sizes = {icon["sizes"] for icon in declared if icon.get("purpose", "any") == "any"}
        check("install: icons of 192 and 512 pixels", {"192x192", "512x512"} <= sizes,
              repr(sizes))
        check("install: a maskable icon",
              any(icon.get("purpose") == "maskable" for icon in declared))
        # Drawn again, the icons are the same bytes as the build's.
        again = os.path.join(scratch, "icons")
        subprocess.run([sys.executable, opts.icons, again], check=True)
        differ = [name for name in os.listdir(again)
                  if not filecmp.cmp(os.path.join(again, name), os.path.join(opts.page, name),
                                     shallow=False)]
        check("install: the icons drawn again are the same bytes", not differ, repr(differ))
    finally:
        driver.quit()
        server.stop()


def launch_test(opts, scratch, check):
    logs = [("first.KVL", kvlgen.log(cli_tests.A, cli_tests.B)),
            ("second.kvl", b"".join(kvlgen.track(500, 11)))]
    native = []
    for name, data in logs:
        folder = tempfile.mkdtemp(dir=scratch)
        with open(os.path.join(folder, "trip.KVL"), "wb") as f:
            f.write(data)
        native.append(run_native(opts.native, folder))
    server = Server(opts.page)
    driver = browser(opts, scratch)
    try:
        driver.open(server.url("index.html"))
        check("launch: the page gives the launch queue a consumer",
              poll(driver, "return typeof window.keldroLaunch === 'function'", 10))
        # Real file handles, as a launch gives them: from the origin's
        # private file system; the last one's file removed before the page
        # asks for it.
        driver.script("""return (async () => {
  const root = await navigator.storage.getDirectory();
  const files = [];
  for (const [name, data] of arguments[0]) {
    const handle = await root.getFileHandle(name, {create: true});
    const out = await handle.createWritable();
    await out.write(Uint8Array.from(atob(data), (c) => c.charCodeAt(0)));
    await out.close();
    files.push(handle);
  }
  const gone = await root.getFileHandle('gone.kvl', {create: true});
  await root.removeEntry('gone.kvl');
  files.push(gone);
  window.keldroLaunch({files});
})();""", [[name, base64.b64encode(data).decode()] for name, data in logs])
        done = poll(driver, ALL_DONE, 120, 3)
        check("launch: every log handed over gets a row", done)
        rows = driver.script(ROWS) if done else []
        want = [(name, text, csv) for (name, _), (text, csv) in zip(logs, native)]
        want.append(("gone.kvl", cli_tests.NO_KVL.decode(), None))
        for i, (name, text, csv) in enumerate(want):
            row = rows[i] if i < len(rows) else {}
            check("launch: %s: the program's text" % name,
                  (row.get("name"), row.get("text")) == (name, text),
                  "%r, expected %r" % (row, text))
            got = driver.script(CSV, i) if row else None
            check("launch: %s: %s" % (name, "its CSV, byte for byte" if csv else "no CSV"),
                  (got and base64.b64decode(got)) == csv)
    finally:
        driver.quit()
        server.stop()


def file_test(opts, scratch, check):
    driver = browser(opts, scratch)
    try:
        driver.open("file://" + os.path.join(opts.page, "index.html"))
        # The case this guards: the API is there, and refuses.
        refused = driver.script("""return 'serviceWorker' in navigator &&
  navigator.serviceWorker.register('sw.js').then(() => false, () => true);""")
        check("file: the browser refuses a service worker there (what the page must catch)",
              refused)
        text, csv, (native_text, native_csv) = convert(driver, scratch, opts.native)
        check("file: a log converts", (text, csv) == (native_text, native_csv), repr(text))
        # Less Chromium's own word that a page opened from a file may not
        # load its manifest (nor be installed from there).
        errors = [e for e in driver.errors() if "manifest.webmanifest" not in e]
        check("file: nothing left unhandled" + unhandled_scope(driver), errors == [], repr(errors))
        check("file: no update offered",
              driver.script("return document.getElementById('update').hidden"))
    finally:
        driver.quit()


def insecure_test(opts, scratch, check):
    server = Server(opts.page)
    # A name for 127.0.0.1 that is not localhost, as a computer's address
    # on the local network would be.
    driver = browser(opts, scratch, host_map="keldro.test")
    try:
        driver.open(server.url("index.html", host="keldro.test"))
        check("insecure: no secure context, no service workers",
              driver.script("return !window.isSecureContext && !navigator.serviceWorker"))
        text, csv, (native_text, native_csv) = convert(driver, scratch, opts.native)
        check("insecure: a log converts", (text, csv) == (native_text, native_csv), repr(text))
        errors = driver.errors()
        check("insecure: nothing left unhandled" + unhandled_scope(driver), errors == [], repr(errors))
    finally:
        driver.quit()
        server.stop()


# name: (test, the engines it runs in, why not in the others)
EVERY = browsers.ENGINES
TESTS = {"offline": (offline_test, EVERY, None), "redirect": (redirect_test, EVERY, None),
         "sw-hash": (hash_test, ("chromium",), "it needs no browser: run once, with Chromium's tests"),
         "update": (update_test, EVERY, None),
         "install": (install_test, ("chromium",), "Chromium only: only its DevTools give the manifest "
                     "as parsed and the installability errors"),
         "launch": (launch_test, ("chromium",), "Chromium only: the launch queue (launchQueue) is Chromium's"),
         "file": (file_test, EVERY, None),
         "insecure": (insecure_test, ("chromium", "firefox"), "WebKitGTK here has no setting that sends "
                      "another host name to 127.0.0.1")}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--page", required=True)
    parser.add_argument("--native", required=True)
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--sw-template", required=True)
    parser.add_argument("--sw-script", required=True)
    parser.add_argument("--icons", required=True)
    parser.add_argument("--only", nargs="+", choices=sorted(TESTS))
    parser.add_argument("--engine", choices=browsers.ENGINES, default="chromium")
    parser.add_argument("--report", help="a file to add the engine's version or why it was skipped to")
    opts = parser.parse_args()
    opts.page = os.path.abspath(opts.page)
    opts.native = os.path.abspath(opts.native)
    if not os.access(opts.native, os.X_OK):
        print("FAIL no native program at %s (build the release preset first)" % opts.native)
        return 1
    # Whether the engine starts here at all, and its version.
    scratch = tempfile.mkdtemp(prefix="keldro-offline-")
    try:
        driver = browsers.start_or_skip(opts.engine, scratch, opts.report, "offline")
        if driver is None:
            return browsers.SKIPPED
        driver.quit()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    check = Checks()
    for name in opts.only or TESTS:
        test, engines, why = TESTS[name]
        if opts.engine not in engines:
            print("SKIPPED %s in %s: %s" % (name, opts.engine, why))
            continue
        scratch = tempfile.mkdtemp(prefix="keldro-offline-")
        os.mkdir(os.path.join(scratch, "downloads"))
        try:
            test(opts, scratch, check)
        except Exception as e:  # a test that breaks fails; the others still run
            check("%s: ran to its end" % name, False, "%s: %s" % (type(e).__name__, e))
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    for failure in check.failures:
        print("    " + failure)
    print("%s: %d failure(s)" % ("FAIL" if check.failures else "ok", len(check.failures)))
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main())
