#!/usr/bin/env python3
"""Writes the Debian changelog of the packages (changelog.gz) from
CHANGELOG.md, whose releases are headed "## VERSION (YYYY-MM-DD)" and list
their changes as "- " items.

    debian_changelog.py --version V --maintainer NAME CHANGELOG.md OUTPUT.gz

The newest release must be V, the version being packaged. The project has
no mail address, so the trailer's address is empty ("<>"): the syntax
stays Debian's and no address is made up. The gzip stream has no name and
no time stamp, so the same file always gives the same bytes.
"""
import argparse
import datetime
import gzip
import re
import sys
import textwrap

HEADING = re.compile(r"^## (\S+) \((\d{4})-(\d{2})-(\d{2})\)\s*$")


def releases(text):
    """[(version, date, [change, ...])], newest first, as the file has them."""
    found = []
    for line in text.splitlines():
        heading = HEADING.match(line)
        if heading:
            version, *ymd = heading.groups()
            found.append((version, datetime.datetime(*map(int, ymd),
                                                     tzinfo=datetime.timezone.utc), []))
        elif not found or not line.strip():
            continue
        elif line.startswith("- "):
            found[-1][2].append(line[2:].strip())
        elif line.startswith("  ") and found[-1][2]:
            found[-1][2][-1] += " " + line.strip()
        else:
            raise ValueError("unexpected line in a release: %r" % line)
    return found


def debian_changelog(entries, package, maintainer):
    out = []
    for version, date, changes in entries:
        out.append("%s (%s) stable; urgency=medium\n\n" % (package, version))
        for change in changes:
            out.append(textwrap.fill(change.replace("`", ""), width=78,
                                     initial_indent="  * ", subsequent_indent="    ",
                                     break_on_hyphens=False) + "\n")
        # RFC 5322 date, as dpkg writes it; English names whatever the locale.
        stamp = "%s, %02d %s %04d 00:00:00 +0000" % (
            ("Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun")[date.weekday()], date.day,
            ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov",
             "Dec")[date.month - 1], date.year)
        out.append("\n -- %s <>  %s\n\n" % (maintainer, stamp))
    return "".join(out).rstrip("\n") + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", required=True)
    parser.add_argument("--package", default="keldro")
    parser.add_argument("--maintainer", required=True)
    parser.add_argument("changelog")
    parser.add_argument("output")
    opts = parser.parse_args()
    with open(opts.changelog, encoding="utf-8") as f:
        entries = releases(f.read())
    if not entries or entries[0][0] != opts.version:
        print("%s: the newest release is %s, not %s"
              % (opts.changelog, entries[0][0] if entries else "missing", opts.version))
        return 1
    text = debian_changelog(entries, opts.package, opts.maintainer)
    with open(opts.output, "wb") as out:
        with gzip.GzipFile(filename="", mode="wb", fileobj=out, mtime=0,
                           compresslevel=9) as gz:
            gz.write(text.encode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
