#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora (fuzz/corpus/...) from our own generator:
small logs for convert_fuzz, typed names for derive_name_fuzz."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import kvlgen  # noqa: E402

A = dict(depth=123, lat=2107407, lon=8372593)
B = dict(depth=10, lat=-3, lon=0)
C = dict(depth=10000, lat=-5400000, lon=10800000)

LOGS = {
    "empty": b"",
    "one": kvlgen.log(A),
    "a_b_a": kvlgen.log(A, B, A),
    "a_invalid_a": kvlgen.log(A, dict(A, depth=9), dict(A, lat=5400001), A),
    "limits": kvlgen.log(C, dict(C, lat=5400000, lon=-10800000), dict(depth=10001, lat=0, lon=0)),
    "ff": kvlgen.log(dict(depth=0xFFFF, lat=-1, lon=-1), dict(depth=10, lat=-1, lon=-1)),
    "short_73": kvlgen.log(A) + kvlgen.record(**B)[:73],
    "short_111": kvlgen.log(A) + kvlgen.record(**B)[:111],
    "short_invalid_74": kvlgen.log(A) + kvlgen.record(depth=0)[:74],
    "track": b"".join(kvlgen.track(40, 3)),
}

NAMES = ["C:\\logs\\trip.kvl", "trip", "trip.", "a.b.c", "dir.x\\trip", "dir/trip.dat",
         "C:trip", "\\\\server\\share\\trip", ".x", "dir\\", "..", "..x", "trip..", "",
         "*.kvl", "...", "a\\..", "C:", "x\\....y", "東京_ä.kvl",
         "d" * 200 + "\\" + "b" * 54, "a" * 255, "b." + "e" * 256]


def main():
    for sub, items in (("convert", {k: v for k, v in LOGS.items()}),
                       ("derive_name", {"name%02d" % i: n.encode() for i, n in enumerate(NAMES)})):
        folder = os.path.join(HERE, "corpus", sub)
        os.makedirs(folder, exist_ok=True)
        for name, content in items.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(content)


if __name__ == "__main__":
    main()
