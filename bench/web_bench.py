#!/usr/bin/env python3
"""Times the browser page against the native program on the same log.

    web_bench.py --page build/web/page --native build/release/keldro
                 [--mib 512] [--runs 3] [--dir DIR]

A boat-track log of the given size (tests/kvlgen.py) is converted by the
native program and, in headless Chromium, picked in the page (opened from
file://); the page's own time for the conversion (from the worker taking
the log to the CSV being ready, its picture included: the worker's two
passes over the CSV and the page's PNG) is read back. Prints MB/s of each (the
median of the runs, MB = 10^6 bytes of log) and the private memory
(RssAnon, what Chromium counts as a process's own footprint on Linux; not
its code, nor the memory it shares between processes), sampled every 20 ms:
how far the page's renderer (the page and its worker; of Chromium's
renderers, the one that grew most) rose above its level after a one-record
log, and the most the browser process (which keeps the CSV's Blobs) took
on in one run. The runs are logs added to one page, so
the CSVs of earlier runs are still kept. The same is measured for a floor
(web_floor.html): a worker that reads the log the way the page's does and
converts nothing, in a Chromium of its own; what Chromium leaves behind
for reading a File is in its figures too. And the same again for the page
without its pictures (a copy without survey_picture.js, which the page
works without).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "web"))
import web_tests  # noqa: E402

KVLGEN = os.path.join(HERE, "..", "tests", "kvlgen.py")
FLOOR = os.path.join(HERE, "web_floor.html")


def chromium_processes(profile, kind):
    """The pids of the Chromium using `profile` of one kind: b"renderer" (the
    page and its worker run in one) or None, the browser process itself,
    where the Blobs of the CSV are kept (the one with no --type)."""
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        if profile.encode() not in cmdline:
            continue
        if (b"--type=" + kind in cmdline) if kind else (b"--type=" not in cmdline):
            pids.append(pid)
    return pids


def status_kib(pid, field):
    """A size from /proc/PID/status in KiB; 0 once the process is gone."""
    try:
        with open("/proc/%s/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Memory:
    """The private memory (RssAnon) of the Chromium processes of one kind,
    each sampled every 20 ms between start() and stop(). Chromium runs more
    than one renderer, and not all of them are the page's: growth() is that
    of the one that grew most, against its own level at the start."""

    def __init__(self, profile, kind):
        self.pids = chromium_processes(profile, kind)
        self.start_kib = {p: status_kib(p, "RssAnon") for p in self.pids}
        self.peak_kib = dict(self.start_kib)
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.sample)

    def sample(self):
        while not self.stopped.wait(0.02):
            for pid in self.pids:
                self.peak_kib[pid] = max(self.peak_kib[pid], status_kib(pid, "RssAnon"))

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.stopped.set()
        self.thread.join()
        return self

    def growth(self):
        """(KiB grown, KiB at the peak) of the process that grew most."""
        return max(((self.peak_kib[p] - self.start_kib[p], self.peak_kib[p]) for p in self.pids),
                   default=(0, 0))


def in_chromium(page, tiny, log, runs, downloads):
    """Picks `tiny` and then `log` `runs` times in `page` (a file:// page
    whose rows say data-state and data-ms, as keldro's does) in a fresh
    headless Chromium. @return {"times": [s], "renderer": KiB, "peak": KiB,
    "browser": KiB}: the page's own time for each run; the renderer's
    private memory at its peak, over its level after `tiny`, and that peak;
    the most the browser process took on in one run."""
    driver = web_tests.WebDriver(downloads)
    try:
        driver.open("file://" + os.path.abspath(page))
        driver.send_keys(driver.find("#picker"), tiny)
        driver.wait_for(web_tests.ALL_DONE, 60, 1)
        # Where the first file left them: the worker started (and the
        # page's module compiled). The runs are files added to the same
        # page, as a user would, so no new worker is started.
        time.sleep(1)
        renderer = Memory(driver.profile, b"renderer").start()
        browser_growth = 0
        times = []
        for run in range(runs):
            # The page keeps every CSV it made, for saving: what the browser
            # process takes on is measured run by run.
            browser_process = Memory(driver.profile, None).start()
            driver.send_keys(driver.find("#picker"), log)
            driver.wait_for(web_tests.ALL_DONE, 3600, run + 2)
            # The picture, where the page makes one, is drawn after.
            driver.wait_for("return document.querySelectorAll('#logs li')[arguments[0]]"
                            ".dataset.picture !== 'drawing';", 600, run + 1)
            browser_growth = max(browser_growth, browser_process.stop().growth()[0])
            state, ms, picture_ms = driver.script(
                "const li = document.querySelectorAll('#logs li')[arguments[0]];"
                "return [li.dataset.state, li.dataset.ms, li.dataset.pictureMs || '0'];", run + 1)
            if state != "done":
                raise RuntimeError("%s: the log was not read (%s)" % (page, state))
            times.append((float(ms) + float(picture_ms)) / 1000)
            print("%s, run %d: %.2f s" % (os.path.basename(os.path.dirname(page)), run + 1, times[-1]),
                  file=sys.stderr, flush=True)
        renderer.stop()
    finally:
        driver.quit()
    grown, peak = renderer.growth()
    return {"times": times, "renderer": grown, "peak": peak, "browser": browser_growth}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--page", required=True)
    parser.add_argument("--native", required=True)
    parser.add_argument("--mib", type=int, default=512)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--dir", default="build/web-bench")
    opts = parser.parse_args()
    os.makedirs(opts.dir, exist_ok=True)
    log = os.path.abspath(os.path.join(opts.dir, "trip.KVL"))
    size = opts.mib << 20
    if not (os.path.exists(log) and os.path.getsize(log) == size):
        with open(log, "wb") as out:
            subprocess.run([sys.executable, KVLGEN, "track", str(size // 512)],
                           stdout=out, check=True)

    native = []
    for _ in range(opts.runs):
        start = time.perf_counter()
        subprocess.run([os.path.abspath(opts.native), "trip"], cwd=opts.dir,
                       stdout=subprocess.DEVNULL, check=True)
        native.append(time.perf_counter() - start)
    csv_size = os.path.getsize(os.path.join(opts.dir, "trip.CSV"))

    downloads = os.path.abspath(os.path.join(opts.dir, "downloads"))
    os.makedirs(downloads, exist_ok=True)
    tiny = os.path.abspath(os.path.join(opts.dir, "tiny.KVL"))
    with open(tiny, "wb") as f:
        f.write(web_tests.kvlgen.log(web_tests.cli_tests.A))
    # The page without its pictures.
    plain = os.path.abspath(os.path.join(opts.dir, "page-without-pictures"))
    shutil.rmtree(plain, ignore_errors=True)
    shutil.copytree(opts.page, plain)
    index = os.path.join(plain, "index.html")
    with open(index) as f:
        html = f.read()
    with open(index, "w") as f:
        f.write(html.replace('<script src="survey_picture.js"></script>\n', ""))
    page = in_chromium(os.path.join(opts.page, "index.html"), tiny, log, opts.runs, downloads)
    bare = in_chromium(index, tiny, log, opts.runs, downloads)
    floor = in_chromium(FLOOR, tiny, log, opts.runs, downloads)

    mb = size / 1e6
    n, b, p, f = (statistics.median(t) for t in (native, page["times"], bare["times"],
                                                 floor["times"]))
    print("log: %d MiB, CSV: %.1f MiB, %d run(s)" % (opts.mib, csv_size / 2**20, opts.runs))
    print("native program:   %6.2f s  %8.1f MB/s" % (n, mb / n))
    print("Chromium page:    %6.2f s  %8.1f MB/s  (%.1fx the native time, %.1fx the floor's)"
          % (b, mb / b, b / n, b / f))
    print("Chromium page without pictures: %6.2f s  %8.1f MB/s  (the page with them takes %.2fx"
          " its time)" % (p, mb / p, b / p))
    print("Chromium floor:   %6.2f s  %8.1f MB/s  (a worker reading the log the same way,"
          " converting nothing)" % (f, mb / f))
    for name, measured in (("page", page), ("page without pictures", bare), ("floor", floor)):
        print("Chromium %s: renderer (the page and its worker): private memory %+.1f MiB"
              " (peak %.0f MiB) over a one-record log; browser process (the CSV's Blobs):"
              " %+.1f MiB in a run" % (name, measured["renderer"] / 1024, measured["peak"] / 1024,
                                       measured["browser"] / 1024))
    return 0


if __name__ == "__main__":
    sys.exit(main())
