#!/usr/bin/env python3
"""Times the browser page against the native program on the same log.

    web_bench.py --page build/web/page --native build/release/keldro
                 [--mib 512] [--runs 3] [--dir DIR]

A boat-track log of the given size (tests/kvlgen.py) is converted by the
native program and, in headless Chromium, picked in the page (opened from
file://); the page's own time for the conversion (from the worker taking
the log to the CSV being ready) is read back. Prints MB/s of each (the
median of the runs, MB = 10^6 bytes of log) and the peak memory of the
Chromium renderer (the page and its worker) and of the browser process
(which keeps the CSV's Blobs) against the size of the CSV.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "web"))
import web_tests  # noqa: E402

KVLGEN = os.path.join(HERE, "..", "tests", "kvlgen.py")


def renderer_peak_kib(profile, kind=b"--type=renderer"):
    """The largest peak resident set (VmHWM) among the renderer processes of
    the Chromium using `profile`: the page and its worker run in one. With
    kind=None: the browser process's own, where the Blobs of the CSV are
    kept (the one process of that profile with no --type)."""
    peak = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read()
            if profile.encode() not in cmdline:
                continue
            if (kind not in cmdline) if kind else (b"--type=" in cmdline):
                continue
            with open("/proc/%s/status" % pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
        except OSError:
            continue
    return peak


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

    browser = []
    downloads = os.path.abspath(os.path.join(opts.dir, "downloads"))
    os.makedirs(downloads, exist_ok=True)
    tiny = os.path.abspath(os.path.join(opts.dir, "tiny.KVL"))
    with open(tiny, "wb") as f:
        f.write(web_tests.kvlgen.log(web_tests.cli_tests.A))
    driver = web_tests.WebDriver(downloads)
    try:
        driver.open("file://" + os.path.join(os.path.abspath(opts.page), "index.html"))
        driver.send_keys(driver.find("#picker"), tiny)
        driver.wait_for(web_tests.ALL_DONE, 60, 1)
        baseline = renderer_peak_kib(driver.profile)
        browser_baseline = renderer_peak_kib(driver.profile, None)
        for run in range(opts.runs):
            driver.open("file://" + os.path.join(os.path.abspath(opts.page), "index.html"))
            driver.send_keys(driver.find("#picker"), log)
            driver.wait_for(web_tests.ALL_DONE, 3600, 1)
            row = driver.script("return document.querySelector('#logs li').dataset.ms;")
            browser.append(float(row) / 1000)
        peak = renderer_peak_kib(driver.profile)
        browser_peak = renderer_peak_kib(driver.profile, None)
    finally:
        driver.quit()

    mb = size / 1e6
    n, b = statistics.median(native), statistics.median(browser)
    print("log: %d MiB, CSV: %.1f MiB, %d run(s)" % (opts.mib, csv_size / 2**20, opts.runs))
    print("native program:   %6.2f s  %8.1f MB/s" % (n, mb / n))
    print("Chromium page:    %6.2f s  %8.1f MB/s  (%.1fx the native time)" % (b, mb / b, b / n))
    print("Chromium renderer peak memory: %.0f MiB (%.0f MiB after a one-record log)"
          % (peak / 1024, baseline / 1024))
    print("Chromium browser process peak memory: %.0f MiB (%.0f MiB after a one-record log)"
          % (browser_peak / 1024, browser_baseline / 1024))
    return 0


if __name__ == "__main__":
    sys.exit(main())
