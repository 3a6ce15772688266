#!/usr/bin/env python3
"""Checks of the 32-bit ARM build that the emulated runs cannot show alone.

    check_arm.py attributes --readelf READELF --program PATH --arch v6 --fp VFPv2
    check_arm.py cpu --allowed arm1176 cortex-a7

attributes: the program's ELF build attributes name exactly the
architecture and floating-point unit it was built for (v6 with VFPv2: the
Raspberry Pi 1 and Zero), and no NEON or Thumb-2, which those lack. The
attributes are merged from every object linked in, C library included, so
one object built for a later processor shows here.

cpu: the emulated CPU is set (QEMU_CPU, from the test preset) to one of the
allowed ones. Without it qemu-arm emulates its newest CPU, which runs
ARMv7 code too, and the run would prove nothing about the oldest boards.
The 32-bit Windows build has the same check: where its Wine runs under
qemu-i386, the newest CPU would run SSE2 code, which its oldest PCs lack.
"""
import argparse
import os
import re
import subprocess
import sys


def attributes(readelf, program):
    out = subprocess.run([readelf, "-A", program], stdout=subprocess.PIPE,
                         check=True).stdout.decode()
    return dict(re.findall(r"^\s*(Tag_\w+): (.*)$", out, re.M))


def check_attributes(opts):
    tags = attributes(opts.readelf, opts.program)
    problems = []
    #        tag                      wanted     (None: must be absent)
    wanted = {"Tag_CPU_arch": opts.arch,
              "Tag_FP_arch": opts.fp,
              "Tag_Advanced_SIMD_arch": None}
    for tag, value in wanted.items():
        if tags.get(tag) != value:
            problems.append("%s is %s, expected %s"
                            % (tag, tags.get(tag, "absent"), value or "absent"))
    if tags.get("Tag_THUMB_ISA_use", "").startswith("Thumb-2"):
        problems.append("Tag_THUMB_ISA_use is %s: ARMv6 has Thumb-1 only"
                        % tags["Tag_THUMB_ISA_use"])
    for p in problems:
        print("FAIL " + p)
    if not problems:
        print("ok   %s: %s, %s" % (os.path.basename(opts.program), opts.arch, opts.fp))
    return 1 if problems else 0


def check_cpu(opts):
    cpu = os.environ.get("QEMU_CPU")
    if cpu not in opts.allowed:
        print("FAIL QEMU_CPU is %s; run the tests with `ctest --preset` and a test preset "
              "of this build, which sets it to one of: %s"
              % (cpu or "unset", " ".join(opts.allowed)))
        return 1
    print("ok   the tests run on an emulated %s" % cpu)
    return 0


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="check", required=True)
    a = sub.add_parser("attributes")
    a.add_argument("--readelf", required=True)
    a.add_argument("--program", required=True)
    a.add_argument("--arch", required=True)
    a.add_argument("--fp", required=True)
    c = sub.add_parser("cpu")
    c.add_argument("--allowed", nargs="+", required=True)
    opts = parser.parse_args()
    return check_attributes(opts) if opts.check == "attributes" else check_cpu(opts)


if __name__ == "__main__":
    sys.exit(main())
