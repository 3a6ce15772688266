#!/usr/bin/env python3
"""Which apt source the backports suite is copied from: a table of machines'
source files and what apt-cache policy says of them, and the file that must
come out (or "present", or none)."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import backports_source as bs  # noqa: E402


def policy(*sources):
    """apt-cache policy's "Package files" for `sources`: (uri, suite as
    written, origin, label, codename)."""
    out = ["Package files:", " 100 /var/lib/dpkg/status", "     release a=now"]
    for uri, suite, origin, label, codename in sources:
        for arch in ("i386", "amd64"):
            out += [" 500 %s %s/main %s Packages" % (uri, suite, arch),
                    "     release v=12,o=%s,a=oldstable,n=%s,l=%s,c=main,b=%s" % (origin, codename, label, arch),
                    "     origin %s" % uri.split("/")[2]]
    return "\n".join(out + ["Pinned packages:"]) + "\n"


DEBIAN = ("http://deb.debian.org/debian", "bookworm", "Debian", "Debian", "bookworm")
SECURITY = ("http://deb.debian.org/debian-security", "bookworm-security", "Debian", "Debian-Security",
            "bookworm-security")
DOCKER = ("https://download.docker.com/linux/debian", "bookworm", "Docker", "Docker CE", "bookworm")
SURY = ("https://packages.sury.org/php", "bookworm", "deb.sury.org", "DebSuryOrg", "bookworm")
STOCK = """Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
"""
STOCK_OUT = ("bookworm-backports.sources", """Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
""")
DOCKER_LIST = ("deb [arch=amd64 signed-by=/etc/apt/keyrings/docker.asc] "
               "https://download.docker.com/linux/debian bookworm stable\n")

# what              files {name under /etc/apt: text, or None for a dangling link}
#                   apt-cache policy's sources                    expected
CASES = [
    ("stock deb822 beside Docker's one-line source",
     {"sources.list.d/debian.sources": STOCK, "sources.list.d/docker.list": DOCKER_LIST},
     (DOCKER, DEBIAN, SECURITY), STOCK_OUT),
    ("a PHP source whose name sorts first",
     {"sources.list.d/deb.sury.org-php.sources":
      "Types: deb\nURIs: https://packages.sury.org/php/\nSuites: bookworm\nComponents: main\n",
      "sources.list.d/debian.sources": STOCK},
     (SURY, DEBIAN, SECURITY), STOCK_OUT),
    ("one-line: security first, an https mirror with options, comments",
     {"sources.list": "# deb cdrom:[Debian]/ bookworm main\n"
                      "deb http://deb.debian.org/debian-security bookworm-security main\n"
                      "deb [signed-by=/k.gpg] https://mirror.example/debian/ bookworm main contrib # ours\n"},
     (SECURITY, ("https://mirror.example/debian", "bookworm", "Debian", "Debian", "bookworm")),
     ("bookworm-backports.list", "deb [signed-by=/k.gpg] https://mirror.example/debian/ bookworm-backports main\n")),
    ("the suite written as oldstable",
     {"sources.list": "deb http://ftp.example.org/debian oldstable main\n"},
     (("http://ftp.example.org/debian", "oldstable", "Debian", "Debian", "bookworm"),),
     ("bookworm-backports.list", "deb http://ftp.example.org/debian bookworm-backports main\n")),
    ("backports there already", {"sources.list.d/debian.sources": STOCK.replace(
        "Suites: bookworm bookworm-updates", "Suites: bookworm bookworm-updates bookworm-backports")},
     (DEBIAN, SECURITY), "present"),
    ("backports there but disabled", {"sources.list.d/debian.sources": STOCK,
                                      "sources.list.d/bp.sources": STOCK_OUT[1] + "Enabled: no\n"},
     (DEBIAN, SECURITY), STOCK_OUT),
    ("backports there for sources only", {
        "sources.list": "deb-src http://deb.debian.org/debian bookworm-backports main\n",
        "sources.list.d/debian.sources": STOCK},
     (DEBIAN, SECURITY), STOCK_OUT),
    ("a cloud image's mirror list (apt-cache policy writes file:/ for file:///)",
     {"sources.list.d/debian.sources": STOCK.replace("http://deb.debian.org/debian\n",
                                                     "mirror+file:///etc/apt/mirrors/debian.list\n")},
     (("mirror+file:/etc/apt/mirrors/debian.list", "bookworm", "Debian", "Debian", "bookworm"),),
     ("bookworm-backports.sources", STOCK_OUT[1].replace("http://deb.debian.org/debian\n",
                                                         "mirror+file:///etc/apt/mirrors/debian.list\n"))),
    ("backports there but switched off as apt also writes it",
     {"sources.list.d/debian.sources": STOCK,
      "sources.list.d/bp.sources": STOCK_OUT[1] + "Enabled: false\n"},
     (DEBIAN, SECURITY), STOCK_OUT),
    ("only Docker's source of bookworm", {"sources.list.d/docker.list": DOCKER_LIST}, (DOCKER,), None),
    ("apt has not read the sources yet", {"sources.list.d/debian.sources": STOCK}, (), None),
    ("a dangling link, a stanza with no URIs, CRLF and an inline key",
     {"sources.list.d/a.sources": None,
      "sources.list.d/b.sources": "Types: deb\nSuites: bookworm\n",
      "sources.list.d/c.sources": "Types: deb\r\nURIs: http://deb.debian.org/debian\r\nSuites: bookworm\r\n"
                                  "Components: main\r\nSigned-By:\r\n -----BEGIN PGP PUBLIC KEY BLOCK-----\r\n"
                                  " .\r\n abc\r\n"},
     (DEBIAN,), ("bookworm-backports.sources", "Types: deb\nURIs: http://deb.debian.org/debian\n"
                 "Suites: bookworm-backports\nComponents: main\nSigned-By: \n"
                 " -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n abc\n")),
]


def main():
    failures = 0
    for what, files, sources, want in CASES:
        with tempfile.TemporaryDirectory() as etc:
            os.mkdir(os.path.join(etc, "sources.list.d"))
            for name, text in files.items():
                path = os.path.join(etc, name)
                if text is None:
                    os.symlink(path + ".gone", path)
                else:
                    with open(path, "w", newline="") as f:
                        f.write(text)
            got = bs.backports_source("bookworm", bs.debian_archives(policy(*sources), "bookworm"),
                                      bs.machine_entries(etc))
        ok = got == want
        failures += not ok
        print("%s %s" % ("ok  " if ok else "FAIL", what))
        if not ok:
            print("     got      %r\n     expected %r" % (got, want))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
