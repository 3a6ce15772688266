#!/usr/bin/env python3
"""Checks of the manual page, doc/keldro.1.

    check_man.py lint --page PATH
        mandoc -T lint -W warning PATH must print nothing and exit 0.
    check_man.py render --page PATH
        The page is rendered by man (man-db and groff, with groff's warnings
        on) and by mandoc, each in the C and the C.UTF-8 locale, 80 columns
        wide. Each rendering must succeed without a word on standard error,
        and its text must hold every message the program prints, byte for
        byte, each multi-line message on consecutive lines.

The messages are the ones the end-to-end tests hold the program to
(tests/cli/cli_tests.py), so the page cannot drift from the program. Both
tools are required: a missing one fails the check (bash tools/deps.sh mandoc
man-db installs them).
"""
import argparse
import importlib.util
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
WIDTH = "80"


def load_cli_tests():
    path = os.path.join(HERE, "..", "cli", "cli_tests.py")
    found = importlib.util.spec_from_file_location("cli_tests", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def messages():
    """(what, text) for every message, as printed on Linux."""
    cli = load_cli_tests()
    # The page calls the two counts of the summary N and M.
    summary = cli.summary(111111111, 222222222)
    summary = summary.replace(b"111111111", b"N").replace(b"222222222", b"M")
    return [
        ("banner and usage", cli.BANNER),
        ("summary", summary),
        ("too many names", cli.TOO_MANY),
        ("log not opened", cli.NO_KVL),
        ("CSV not opened", cli.NO_CSV),
        ("log not read", cli.NO_READ),
        ("CSV not written", cli.NO_WRITE),
    ]


# The page's text for one system only (doc/keldro.1 switches it with its
# register `windows`): the Linux rendering holds all of LINUX_ONLY and none
# of WINDOWS_ONLY, the Windows one (keldro.txt in the zips) the reverse.
LINUX_ONLY = ("$ keldro trip", "named pipe")
WINDOWS_ONLY = ("KELDRO-DROP.EXE", ".\\KELDRO trip", "PS C:\\keldro>")


def system_text_problems(text, wanted, unwanted):
    """@return the texts of `wanted` missing from `text` and those of
    `unwanted` found in it."""
    return (["%r not in the text" % t for t in wanted if t not in text]
            + ["%r is in the text" % t for t in unwanted if t in text])


def tool(name):
    path = shutil.which(name)
    if not path:
        sys.exit("%s not found: install it (bash tools/deps.sh mandoc man-db)" % name)
    return path


def lint(page):
    result = subprocess.run([tool("mandoc"), "-T", "lint", "-W", "warning", page],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = result.stdout.decode("utf-8", "replace")
    if result.returncode != 0 or out:
        print(out, end="")
        print("mandoc -T lint: exit status %d" % result.returncode)
        return 1
    print("ok   mandoc -T lint -W warning %s" % page)
    return 0


# Bold and underline come as overstrikes (c BS c, _ BS c) from mandoc and
# as SGR sequences from grotty; neither is part of the text.
OVERSTRIKE = re.compile(r".\x08")
SGR = re.compile(r"\x1b\[[0-9;]*m")


def plain(text):
    return SGR.sub("", OVERSTRIKE.sub("", text))


# A reader's own man settings would change what is rendered.
USER_SETTINGS = ("MANOPT", "MANROFFOPT", "MAN_KEEP_FORMATTING", "MANSECT", "MANWIDTH")


def renderers(page):
    man_env = {"MANPAGER": "cat", "PAGER": "cat", "MANWIDTH": WIDTH, "COLUMNS": WIDTH}
    return [
        ("man", [tool("man"), "-l", "--warnings", page], man_env),
        ("mandoc", [tool("mandoc"), "-T", "locale", "-O", "width=" + WIDTH, page], {}),
    ]


def missing_messages(text, wanted):
    """@return what is wrong with the rendered `text`: the messages of
    `wanted` it does not hold."""
    problems = []
    # Renderers indent lines and drop the spaces at their ends.
    lines = [line.strip() for line in text.split("\n")]
    for what, message in wanted:
        message_lines = message.decode("ascii").split("\n")[:-1]
        for line in message_lines:
            if line not in text:
                problems.append("%s: %r not in the text" % (what, line))
        if len(message_lines) > 1:
            stripped = [line.strip() for line in message_lines]
            n = len(stripped)
            if not any(lines[i:i + n] == stripped for i in range(len(lines))):
                problems.append("%s: %r not on consecutive lines" % (what, stripped))
    return problems


def render(page):
    wanted = messages()
    failures = 0
    for name, command, extra_env in renderers(page):
        for locale in ("C", "C.UTF-8"):
            env = {k: v for k, v in os.environ.items() if k not in USER_SETTINGS}
            env.update(LC_ALL=locale, LANG=locale, **extra_env)
            result = subprocess.run(command, env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            problems = []
            if result.returncode != 0:
                problems.append("exit status %d" % result.returncode)
            if result.stderr:
                problems.append("standard error: %s" % result.stderr.decode("utf-8", "replace"))
            text = plain(result.stdout.decode("utf-8", "replace"))
            if not text.strip():
                problems.append("no text")
            problems += missing_messages(text, wanted)
            problems += system_text_problems(text, LINUX_ONLY, WINDOWS_ONLY)
            print("%s %s, %s" % ("FAIL" if problems else "ok  ", name, locale))
            for p in problems:
                print("    " + p)
            failures += bool(problems)
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("check", choices=("lint", "render"))
    parser.add_argument("--page", required=True)
    opts = parser.parse_args()
    page = os.path.abspath(opts.page)
    return lint(page) if opts.check == "lint" else render(page)


if __name__ == "__main__":
    sys.exit(main())
