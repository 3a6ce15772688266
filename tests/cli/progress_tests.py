#!/usr/bin/env python3
"""The progress line of a long run, as a user at a terminal sees it.

    progress_tests.py --list [--target posix|windows]
    progress_tests.py --case NAME --program PATH [--emulator CMD] [--target posix|windows]
                      [--drop-program KELDRO-DROP.EXE]

Each case runs the program in a pseudo-terminal on a log made slow without
any hook in the program: fed through a named pipe a block at a time, or read
under strace, which holds each read back (or fails one). It checks the
bytes the program wrote, and the screen as a terminal emulator (pyte)
renders them: once the run ends, the screen must be exactly what it would be
without a progress line. Needs pyte (Debian's python3-pyte, run with
/usr/bin/python3) and strace.

Under Wine (--target windows) the console host repaints the screen rather
than passing bytes through: only rendered screens are compared there.
"""
import argparse
import os
import pty
import re
import resource
import select
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import fcntl

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cli_tests  # noqa: E402
from cli_tests import kvlgen  # noqa: E402

try:
    import pyte
except ImportError:  # pragma: no cover - said plainly below
    pyte = None

BLOCK = 1 << 20
RECORDS = 12 * BLOCK // 512  # 12 blocks: 12 steps of a slow feed
LOG = b"".join(kvlgen.track(RECORDS, 5))
RECORDS_READ, POINTS, _ = cli_tests.reference_conversion(LOG)
SUMMARY = ["data number %d" % RECORDS_READ, "valid data %d" % POINTS]
SHORT_LOG = b"".join(kvlgen.track(400, 7))
SHORT = cli_tests.reference_conversion(SHORT_LOG)
# A progress line: a carriage return, the log's name, then sizes and points.
PROGRESS = re.compile(rb"\rtrip\.KVL  (\d+ %  )?[\d.]+ (B|KiB|MiB|GiB)( of [\d.]+ (B|KiB|MiB|GiB))?"
                      rb"  [\d,]+ points")
# The same as Wine's console host repaints it: without the carriage return.
REPAINTED = re.compile(rb"trip\.KVL  [\d.]+ (B|KiB|MiB|GiB)  [\d,]+ points")
# The start of a line, cut to a narrow terminal or not.
SHOWN = re.compile(rb"\rtrip\.KVL  \d")
COLUMNS, ROWS = 80, 24


def no_core_file():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # Ctrl+\ would leave one


class Run:
    """The program (or a shell around it) in a pseudo-terminal of
    `columns` columns, its output collected as it comes."""

    def __init__(self, argv, cwd, env=None, columns=COLUMNS, stdout=None, stderr=None):
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, columns, 0, 0))
        self.output = b""
        full_env = dict(os.environ, TERM="xterm")
        full_env.update(env or {})

        def child_setup():
            no_core_file()
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen(argv, cwd=cwd, env=full_env, stdin=slave,
                                     stdout=slave if stdout is None else stdout,
                                     stderr=slave if stderr is None else stderr,
                                     preexec_fn=child_setup, close_fds=True)
        os.close(slave)

    def read_for(self, seconds, until=None):
        """Collects output for up to `seconds`, or until `until` (a regex)
        matches what has come. @return whether it matched."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if until is not None and until.search(self.output):
                return True
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if ready:
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:  # the last process on the terminal is gone
                    break
                if not chunk:
                    break
                self.output += chunk
        return until is not None and until.search(self.output) is not None

    def finish(self, timeout=60):
        """Waits for the program and collects the rest of the output.
        @return its exit status (negative: the signal that ended it)."""
        end = time.monotonic() + timeout
        while self.proc.poll() is None and time.monotonic() < end:
            self.read_for(0.1)
        if self.proc.poll() is None:
            self.proc.kill()
        status = self.proc.wait()
        self.read_for(0.3)
        os.close(self.master)
        return status


def screen_of(output, columns=COLUMNS):
    """The screen's lines as a terminal renders `output`, trailing spaces
    and empty lines at the end dropped."""
    screen = pyte.Screen(columns, ROWS)
    stream = pyte.ByteStream(screen)
    # qemu-user's own word on a signal that ends its guest with a core
    # dump (Ctrl+\): not the program's.
    stream.feed(re.sub(rb"qemu: uncaught target signal [^\n]*\n?", b"", output))
    lines = [line.rstrip() for line in screen.display]
    while lines and not lines[-1]:
        lines.pop()
    return lines


class Feed:
    """Writes `data` into the named pipe `path` a block at a time, one every
    `pause` seconds, then closes it; stops early when told to."""

    def __init__(self, path, data=LOG, pause=0.25):
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, args=(path, data, pause), daemon=True)
        self.thread.start()

    def run(self, path, data, pause):
        try:
            fd = os.open(path, os.O_WRONLY)
        except OSError:
            return
        try:
            for at in range(0, len(data), BLOCK):
                if self.stop.wait(pause):
                    return
                os.write(fd, data[at:at + BLOCK])
        except OSError:  # the program went away
            pass
        finally:
            os.close(fd)


class Case:
    def __init__(self, name, run, targets=("posix", "windows")):
        self.name = name
        self.run = run
        self.targets = targets


def command(opts, *args):
    return shlex.split(opts.emulator) + [opts.program] + list(args)


def slowed(opts, inject):
    """The program under strace, each read of the log held back or failed
    (`inject`), strace's own report thrown away."""
    return ["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=pread64,read",
            "-e", "inject=" + inject] + command(opts, "trip.KVL")


# LeakSanitizer cannot work under ptrace: the sanitizer build's leak check
# is off for the runs under strace (nothing else reads this).
UNDER_STRACE = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}


def expect(failures, what, got, wanted):
    if got != wanted:
        failures.append("%s: got %r, wanted %r" % (what, got, wanted))


def showed_progress(failures, output):
    if not PROGRESS.search(output):
        failures.append("no progress line in %r" % output[-300:])


# -- the cases --------------------------------------------------------------

def case_slow_pipe(opts, scratch, failures):
    """A log of unknown size, fed slowly: a line of bytes and points, then
    exactly the summary on the screen."""
    os.mkfifo(os.path.join(scratch, "trip.KVL"))
    Feed(os.path.join(scratch, "trip.KVL"))
    run = Run(command(opts, "trip.KVL"), scratch)
    status = run.finish()
    expect(failures, "exit status", status, 0)
    if opts.target == "posix":
        showed_progress(failures, run.output)
        if re.search(rb" %  ", run.output):
            failures.append("a share shown for a log of unknown size")
        # Just before the wipe, the screen shows the last line drawn and
        # nothing of a longer one before it (12 MiB after 9.9 MiB).
        drawn = run.output[:run.output.rfind(b"\r" + b" " * 8)]
        last = drawn[drawn.rfind(b"\rtrip.KVL") + 1:].rstrip(b" ").decode()
        expect(failures, "the screen before the wipe", screen_of(drawn), [last])
    expect(failures, "screen", screen_of(run.output), SUMMARY)


def case_redraw_pace(opts, scratch, failures):
    """Blocks every 50 ms: the line is drawn a few times a second, not once
    a block."""
    data = LOG * 3
    os.mkfifo(os.path.join(scratch, "trip.KVL"))
    Feed(os.path.join(scratch, "trip.KVL"), data=data, pause=0.05)
    started = time.monotonic()
    run = Run(command(opts, "trip.KVL"), scratch)
    status = run.finish()
    seconds = time.monotonic() - started
    expect(failures, "exit status", status, 0)
    draws = len(PROGRESS.findall(run.output))
    # At most one a quarter second after the first second, and one more.
    if not 1 <= draws <= 2 + (seconds - 1) / 0.25:
        failures.append("%d drawings in %.1f s" % (draws, seconds))


def case_slow_file(opts, scratch, failures):
    """A log of known size, read slowly: the share read, capped at 100 %,
    and exactly the summary on the screen."""
    with open(os.path.join(scratch, "trip.KVL"), "wb") as f:
        f.write(LOG)
    run = Run(slowed(opts, "pread64:delay_enter=250000"), scratch, env=UNDER_STRACE)
    status = run.finish()
    expect(failures, "exit status", status, 0)
    showed_progress(failures, run.output)
    shares = [int(m) for m in re.findall(rb"\rtrip\.KVL  (\d+) %", run.output)]
    if not shares or max(shares) > 100 or shares != sorted(shares):
        failures.append("shares shown: %r" % shares)
    if b"of 12 MiB" not in run.output:
        failures.append("the log's size is not shown: %r" % run.output[-300:])
    expect(failures, "screen", screen_of(run.output), SUMMARY)


def case_short_run(opts, scratch, failures):
    """A run of well under a second shows no line at all: the bytes are
    exactly today's."""
    with open(os.path.join(scratch, "trip.KVL"), "wb") as f:
        f.write(SHORT_LOG)
    run = Run(command(opts, "trip.KVL"), scratch)
    status = run.finish()
    expect(failures, "exit status", status, 0)
    wanted = cli_tests.summary(SHORT[0], SHORT[1]).replace(b"\n", b"\r\n")
    if opts.target == "posix":
        expect(failures, "bytes", run.output, wanted)
    expect(failures, "screen", screen_of(run.output),
           ["data number %d" % SHORT[0], "valid data %d" % SHORT[1]])


def case_read_error(opts, scratch, failures):
    """A read that fails part-way, after the line was shown: the screen
    holds the failure's message alone, as it always has."""
    os.mkfifo(os.path.join(scratch, "trip.KVL"))
    Feed(os.path.join(scratch, "trip.KVL"), data=LOG * 2)
    # A pipe hands over 64 KiB a read at most, 16 reads a block: the 160th
    # read is some 2.5 s in, well past the first second even where an
    # emulator makes reads of its own first.
    run = Run(slowed(opts, "read:error=EIO:when=160"), scratch, env=UNDER_STRACE)
    status = run.finish()
    expect(failures, "exit status", status, 0)
    showed_progress(failures, run.output)
    expect(failures, "screen", screen_of(run.output), ["Can't read .KVL file!"])


def interrupted(opts, scratch, failures, send, screen, signal_number, columns=COLUMNS):
    os.mkfifo(os.path.join(scratch, "trip.KVL"))
    feed = Feed(os.path.join(scratch, "trip.KVL"))
    run = Run(command(opts, "trip.KVL"), scratch, columns=columns)
    shown = run.read_for(30, until=SHOWN)
    if not shown:
        failures.append("no progress line before the signal: %r" % run.output)
    send(run)
    status = run.finish()
    feed.stop.set()
    expect(failures, "exit status", status, -signal_number)
    expect(failures, "screen", screen_of(run.output, columns), screen)


def case_ctrl_c(opts, scratch, failures):
    """Ctrl+C typed part-way: the line goes, and the terminal's own ^C
    stays where it echoed it, at the start of the line."""
    interrupted(opts, scratch, failures, lambda run: os.write(run.master, b"\x03"), ["^C"],
                signal.SIGINT)


def case_ctrl_c_narrow(opts, scratch, failures):
    """Ctrl+C on a terminal as narrow as the line is long: the line leaves
    room for the echo, which must not wrap below it."""
    interrupted(opts, scratch, failures, lambda run: os.write(run.master, b"\x03"), ["^C"],
                signal.SIGINT, columns=24)


def case_ctrl_backslash(opts, scratch, failures):
    """Ctrl+\\ typed part-way: the same, with ^\\."""
    interrupted(opts, scratch, failures, lambda run: os.write(run.master, b"\x1c"), ["^\\"],
                signal.SIGQUIT)


def case_polite_kill(opts, scratch, failures):
    """kill part-way: the line goes, and nothing takes its place."""
    interrupted(opts, scratch, failures, lambda run: run.proc.send_signal(signal.SIGTERM), [],
                signal.SIGTERM)


def case_stdout_elsewhere(opts, scratch, failures):
    """Standard output into a pipe, standard error the terminal: the line
    on the terminal, and standard output's bytes exactly today's."""
    with open(os.path.join(scratch, "trip.KVL"), "wb") as f:
        f.write(LOG)
    run = Run(slowed(opts, "pread64:delay_enter=250000"), scratch, stdout=subprocess.PIPE,
              env=UNDER_STRACE)
    reader = threading.Thread(target=lambda: setattr(run, "stdout", run.proc.stdout.read()))
    reader.start()
    status = run.finish()
    reader.join()
    expect(failures, "exit status", status, 0)
    showed_progress(failures, run.output)
    expect(failures, "standard output", run.stdout, cli_tests.summary(RECORDS_READ, POINTS))
    expect(failures, "screen", screen_of(run.output), [])


def case_stderr_elsewhere(opts, scratch, failures):
    """Standard error into a pipe: nothing there, not even on a slow log;
    the terminal gets exactly today's bytes."""
    os.mkfifo(os.path.join(scratch, "trip.KVL"))
    Feed(os.path.join(scratch, "trip.KVL"))
    run = Run(command(opts, "trip.KVL"), scratch, stderr=subprocess.PIPE)
    status = run.finish()
    expect(failures, "exit status", status, 0)
    expect(failures, "standard error", run.proc.stderr.read(), b"")
    if opts.target == "posix":
        expect(failures, "bytes", run.output,
               cli_tests.summary(RECORDS_READ, POINTS).replace(b"\n", b"\r\n"))
    expect(failures, "screen", screen_of(run.output), SUMMARY)


def case_dumb_terminal(opts, scratch, failures):
    """TERM=dumb: no line, exactly today's bytes."""
    os.mkfifo(os.path.join(scratch, "trip.KVL"))
    Feed(os.path.join(scratch, "trip.KVL"))
    run = Run(command(opts, "trip.KVL"), scratch, env={"TERM": "dumb"})
    status = run.finish()
    expect(failures, "exit status", status, 0)
    expect(failures, "bytes", run.output,
           cli_tests.summary(RECORDS_READ, POINTS).replace(b"\n", b"\r\n"))


def case_background_job(opts, scratch, failures):
    """A background job (a shell with job control runs it in a process
    group of its own, not the terminal's): no line over the prompt."""
    os.mkfifo(os.path.join(scratch, "trip.KVL"))
    Feed(os.path.join(scratch, "trip.KVL"))
    job = " ".join(shlex.quote(word) for word in command(opts, "trip.KVL"))
    run = Run(["bash", "--norc", "-c", "set -m; %s & wait $!" % job], scratch)
    status = run.finish()
    expect(failures, "exit status", status, 0)
    # The shell says "[1]+ Done" after the job's own bytes.
    wanted = cli_tests.summary(RECORDS_READ, POINTS).replace(b"\n", b"\r\n")
    expect(failures, "the job's bytes", run.output[:len(wanted)], wanted)
    if PROGRESS.search(run.output):
        failures.append("a progress line from a background job: %r" % run.output)


def case_narrow_terminal(opts, scratch, failures):
    """A terminal 24 columns wide: the line is cut to fit, never wraps, and
    the summary stands alone."""
    os.mkfifo(os.path.join(scratch, "trip.KVL"))
    Feed(os.path.join(scratch, "trip.KVL"))
    run = Run(command(opts, "trip.KVL"), scratch, columns=24)
    status = run.finish()
    expect(failures, "exit status", status, 0)
    drawn = [piece for piece in run.output.split(b"\r") if piece.startswith(b"trip.KVL")]
    if not drawn:
        failures.append("no progress line: %r" % run.output)
    for piece in drawn:
        if len(piece.rstrip(b"\n")) > 24:
            failures.append("wider than the terminal: %r" % piece)
    expect(failures, "screen", screen_of(run.output, 24), SUMMARY)


# Under Wine a named pipe never ends (a read at its end gives 0 bytes, which
# a Windows pipe's writer may send, where Windows says the pipe is broken):
# the slow runs there end by Ctrl+C.

def windows_slow_run(opts, scratch, failures, program, stderr=None):
    """The Windows program on a slow pipe in Wine's console: @return the
    run once a line has had time to show (and has, unless standard error
    is elsewhere)."""
    os.mkfifo(os.path.join(scratch, "trip.KVL"))
    feed = Feed(os.path.join(scratch, "trip.KVL"), pause=0.5)
    run = Run(shlex.split(opts.emulator) + [program, "trip.KVL"], scratch, stderr=stderr)
    if stderr is None:
        if not run.read_for(30, until=REPAINTED):
            failures.append("no progress line: %r" % run.output[-300:])
    else:
        run.read_for(4)  # where the line would have shown by now
    run.feed = feed
    return run


def ctrl_c_in_wine(run, failures):
    os.write(run.master, b"\x03")
    run.finish()
    run.feed.stop.set()


def case_console_line(opts, scratch, failures):
    """The line in a console, and Ctrl+C wipes it. Wine's console echoes
    ^C itself, where Windows' does not: either screen is today's."""
    run = windows_slow_run(opts, scratch, failures, opts.program)
    lines = screen_of(run.output)
    if not lines or not REPAINTED.search(lines[-1].encode()):
        failures.append("no line on the screen: %r" % lines)
    ctrl_c_in_wine(run, failures)
    if screen_of(run.output) not in ([], ["^C"]):
        failures.append("screen after Ctrl+C: %r" % screen_of(run.output))


def case_console_stderr_elsewhere(opts, scratch, failures):
    """Standard error into a pipe: nothing there, nothing on the screen."""
    run = windows_slow_run(opts, scratch, failures, opts.program, stderr=subprocess.PIPE)
    lines = screen_of(run.output)
    ctrl_c_in_wine(run, failures)
    expect(failures, "screen while it ran", lines, [])
    expect(failures, "standard error", run.proc.stderr.read(), b"")


def case_drop_target_line(opts, scratch, failures):
    """The drop target's window: the log's name, and the line under it."""
    run = windows_slow_run(opts, scratch, failures, opts.drop_program)
    lines = screen_of(run.output)
    ctrl_c_in_wine(run, failures)
    if len(lines) != 2 or not lines[0].endswith("trip.KVL") or not REPAINTED.search(lines[1].encode()):
        failures.append("the drop target's window: %r" % lines)


CASES = [
    Case("slow_pipe", case_slow_pipe, ("posix",)),
    Case("slow_file", case_slow_file, ("posix",)),
    Case("short_run", case_short_run),
    Case("read_error", case_read_error, ("posix",)),
    Case("ctrl_c", case_ctrl_c, ("posix",)),
    Case("ctrl_c_narrow", case_ctrl_c_narrow, ("posix",)),
    Case("ctrl_backslash", case_ctrl_backslash, ("posix",)),
    Case("redraw_pace", case_redraw_pace, ("posix",)),
    Case("polite_kill", case_polite_kill, ("posix",)),
    Case("stdout_elsewhere", case_stdout_elsewhere, ("posix",)),
    Case("stderr_elsewhere", case_stderr_elsewhere, ("posix",)),
    Case("dumb_terminal", case_dumb_terminal, ("posix",)),
    Case("background_job", case_background_job, ("posix",)),
    Case("narrow_terminal", case_narrow_terminal, ("posix",)),
    Case("console_line", case_console_line, ("windows",)),
    Case("console_stderr_elsewhere", case_console_stderr_elsewhere, ("windows",)),
    Case("drop_target_line", case_drop_target_line, ("windows",)),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--case")
    parser.add_argument("--program")
    parser.add_argument("--emulator", default="")
    parser.add_argument("--drop-program", help="KELDRO-DROP.EXE, for --target windows")
    parser.add_argument("--target", choices=("posix", "windows"), default="posix")
    opts = parser.parse_args()
    cases = [case for case in CASES if opts.target in case.targets]
    if opts.list:
        print("\n".join(case.name for case in cases))
        return 0
    if pyte is None or shutil.which("strace") is None:
        print("FAIL: this test needs pyte (python3-pyte, under /usr/bin/python3) and strace")
        return 1
    case = next((c for c in cases if c.name == opts.case), None)
    if case is None or not opts.program:
        parser.error("--case NAME and --program PATH, NAME one of --list")
    opts.program = os.path.abspath(opts.program)
    if opts.drop_program:
        opts.drop_program = os.path.abspath(opts.drop_program)
    failures = []
    scratch = tempfile.mkdtemp(prefix="keldro-progress-")
    try:
        case.run(opts, scratch, failures)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    for failure in failures:
        print("FAIL %s: %s" % (case.name, failure))
    if not failures:
        print("ok %s" % case.name)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
