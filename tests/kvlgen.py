#!/usr/bin/env python3
"""Makes KVL sounder logs for keldro's tests and benchmark.

A record is 512 bytes; keldro reads three little-endian fields of it:
depth (u16, 0.1 unit) at 72, longitude (s32, 1/60000 degree) at 104 and
latitude (s32) at 108. Every other byte is filler that keldro must ignore,
so records are filled with a non-zero pattern to catch reads from the wrong
offset.

As a program it writes a realistic boat track to standard output:
    kvlgen.py track RECORDS [SEED]
"""
import random
import struct
import sys

RECORD_SIZE = 512
DEPTH_OFFSET = 72
LONGITUDE_OFFSET = 104
LATITUDE_OFFSET = 108

_FILLER = bytes((i * 37 + 11) & 0xFF for i in range(RECORD_SIZE))


def record(depth=123, lat=2107407, lon=8372593, filler=_FILLER):
    """One record with the given raw field values (ints)."""
    rec = bytearray(filler)
    struct.pack_into("<H", rec, DEPTH_OFFSET, depth & 0xFFFF)
    struct.pack_into("<i", rec, LONGITUDE_OFFSET, lon)
    struct.pack_into("<i", rec, LATITUDE_OFFSET, lat)
    return bytes(rec)


def log(*records):
    """A log of the given records, each a dict of raw fields or bytes."""
    return b"".join(r if isinstance(r, bytes) else record(**r) for r in records)


def track(count, seed=1):
    """Yields `count` records of a boat track: about 30 % repeated fixes
    (the sounder logs faster than the fix changes) and about 5 % records
    with an invalid depth (lost bottom)."""
    rng = random.Random(seed)
    lat, lon, depth = 2107407, 8372593, 123
    template = bytearray(_FILLER)
    for _ in range(count):
        roll = rng.random()
        if roll < 0.05:
            d = rng.choice((0, 5, 65535, 10001))
        elif roll < 0.35:
            d = depth  # same fix again
        else:
            lat += rng.randint(-40, 40)
            lon += rng.randint(-40, 40)
            depth = max(10, min(10000, depth + rng.randint(-5, 5)))
            d = depth
        struct.pack_into("<H", template, DEPTH_OFFSET, d)
        struct.pack_into("<ii", template, LONGITUDE_OFFSET, lon, lat)
        yield bytes(template)


def main(argv):
    if len(argv) < 3 or argv[1] != "track":
        sys.stderr.write("usage: kvlgen.py track RECORDS [SEED]\n")
        return 2
    count = int(argv[2])
    seed = int(argv[3]) if len(argv) > 3 else 1
    out = sys.stdout.buffer
    chunk = []
    for rec in track(count, seed):
        chunk.append(rec)
        if len(chunk) == 8192:  # 4 MiB writes
            out.write(b"".join(chunk))
            chunk.clear()
    out.write(b"".join(chunk))
    out.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
