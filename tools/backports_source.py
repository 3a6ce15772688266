#!/usr/bin/env python3
"""The apt source that adds a Debian release's backports suite, taken from
the machine's own source of that release's Debian archive.

    apt-cache policy | backports_source.py CODENAME

Prints "present" when an enabled source of CODENAME-backports from Debian's
archive is there already; otherwise the file to add under
/etc/apt/sources.list.d: its name on the first line, then its text. Exits 1,
saying why on standard error, when no source of Debian's CODENAME is found.

Which sources are Debian's is asked of apt, not guessed from host names:
`apt-cache policy` names, for each source, the archive's Origin, Label,
codename and component. Only a source whose release says o=Debian,
l=Debian, n=CODENAME and c=main is copied (its host, its options, its
keyring), so a Docker, PHP or Microsoft source of the same codename is never
taken for it, and a source written with the suite name "stable" is found as
well as one written "bookworm".
"""
import glob
import os
import re
import sys

RELEASE_FIELDS = re.compile(r"^\s+release\s+(.*)$")
# What apt reads as "no" in a deb822 boolean field.
FALSE = {"0", "no", "false", "without", "off", "disable"}


def same_uri(uri):
    """`uri` as apt-cache policy writes it: no trailing slash, and one slash
    where a source wrote "file:///" ("mirror+file:///etc/apt/mirrors/...",
    as Debian's cloud images have it, is listed as "mirror+file:/etc/...")."""
    return re.sub(r"^([a-z0-9+.-]+):///", r"\1:/", uri.rstrip("/"))

PACKAGE_FILE = re.compile(r"^\s*-?\d+\s+(\S+)\s+(\S+)/main\s+\S+\s+Packages\s*$")


def debian_archives(policy, codename):
    """{(uri, suite as written)} of the sources that `apt-cache policy`
    output `policy` shows to carry Debian's own CODENAME, component main."""
    found, last = set(), None
    for line in policy.splitlines():
        package_file = PACKAGE_FILE.match(line)
        if package_file:
            last = (same_uri(package_file.group(1)), package_file.group(2))
            continue
        release = RELEASE_FIELDS.match(line)
        if release and last:
            fields = dict(kv.split("=", 1) for kv in release.group(1).split(",") if "=" in kv)
            if (fields.get("o"), fields.get("l"), fields.get("n"), fields.get("c")) == \
                    ("Debian", "Debian", codename, "main"):
                found.add(last)
            last = None
    return found


def one_line_entries(text):
    """The sources of a one-line format file: dicts of types, uris, suites,
    options (the "[...]" text, or "") and enabled."""
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        m = re.match(r"(deb|deb-src)\s+(\[[^\]]*\]\s+)?(\S+)\s+(\S+)(\s.*)?$", line)
        if m:
            yield {"types": [m.group(1)], "uris": [m.group(3)], "suites": [m.group(4)],
                   "options": (m.group(2) or "").strip(), "enabled": True, "format": "list"}


def deb822_entries(text):
    """The stanzas of a deb822 format file, as one_line_entries gives them,
    with the other fields (Signed-By and the like) kept as options."""
    for stanza in re.split(r"\n\s*\n", text.replace("\r\n", "\n")):
        fields, last = {}, None
        for line in stanza.splitlines():
            if line.startswith("#"):
                continue
            if line[:1] in (" ", "\t") and last:
                fields[last] += "\n" + line
            elif ":" in line:
                last, value = line.split(":", 1)
                last = last.strip().lower()
                fields[last] = value.strip()
        if "uris" not in fields or "suites" not in fields:
            continue
        yield {"types": fields.get("types", "").split(), "uris": fields["uris"].split(),
               "suites": fields["suites"].split(),
               "options": [(k, v) for k, v in fields.items()
                           if k not in ("types", "uris", "suites", "components", "enabled")],
               "enabled": fields.get("enabled", "yes").lower() not in FALSE, "format": "sources"}


def machine_entries(etc="/etc/apt"):
    """Every source of the machine, sources.list, then *.list, then *.sources,
    each folder in name order; files that cannot be read are passed over."""
    paths = ([os.path.join(etc, "sources.list")]
             + sorted(glob.glob(os.path.join(etc, "sources.list.d", "*.list"))))
    for path in paths + sorted(glob.glob(os.path.join(etc, "sources.list.d", "*.sources"))):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError:
            continue
        yield from (deb822_entries if path.endswith(".sources") else one_line_entries)(text)


def backports_source(codename, archives, entries):
    """"present", or (file name, text) of the source to add, or None when no
    enabled "deb" source of `archives` (from debian_archives) is found."""
    suite = codename + "-backports"
    entries = [e for e in entries if e["enabled"] and "deb" in e["types"]]
    hosts = {uri for uri, _ in archives}
    for e in entries:
        if suite in e["suites"] and any(same_uri(uri) in hosts for uri in e["uris"]):
            return "present"
    for e in entries:
        for uri in e["uris"]:
            if not any((same_uri(uri), s) in archives for s in e["suites"]):
                continue
            if e["format"] == "list":
                options = e["options"] + " " if e["options"] else ""
                return "%s.list" % suite, "deb %s%s %s main\n" % (options, uri, suite)
            text = "Types: deb\nURIs: %s\nSuites: %s\nComponents: main\n" % (uri, suite)
            text += "".join("%s: %s\n" % ("-".join(p.capitalize() for p in k.split("-")), v)
                            for k, v in e["options"])
            return "%s.sources" % suite, text
    return None


def main():
    codename = sys.argv[1]
    found = backports_source(codename, debian_archives(sys.stdin.read(), codename),
                             machine_entries())
    if found is None:
        sys.exit("no apt source of Debian's %s (main) found" % codename)
    if found == "present":
        print(found)
    else:
        print(found[0])
        print(found[1], end="")


if __name__ == "__main__":
    main()
