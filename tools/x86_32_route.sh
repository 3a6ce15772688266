#!/usr/bin/env bash
# How this machine runs 32-bit x86 programs (32-bit Wine's loader, wineboot
# and every process they start are such programs), and, where the kernel
# runs none itself, the route that makes them run: every i386 ELF handed by
# binfmt_misc to qemu-i386.
#
# The kernel is asked, not Wine: a small static i386 program is started
# and tells what uname() says to it. The kernel's own IA-32 emulation says
# "x86_64" (no 32-bit personality is set), qemu-i386 says "i686" (or i486,
# i586 for older emulated CPUs). When it does not start at all, the kernel
# runs no 32-bit x86 programs and nothing sends them to an emulator.
#
# The route, where it is needed. Each part changes the machine, is said on
# standard error before it is made, and is left alone when already in place:
#   - binfmt_misc mounted on /proc/sys/fs/binfmt_misc;
#   - qemu-user of at least QEMU_MIN. Bookworm's 7.2 spends about 40 s of
#     processor time on each Wine process, searching the 4 GiB guest address
#     space for a place for each of Wine's mmaps, and some of them die of a
#     SIGSEGV; 10.0 starts one in a fraction of a second. Where the release's
#     own suites have none that new, its backports suite is added as an apt
#     source of the same archive (host, options, keyring) that the machine's
#     own sources name for the release, and qemu-user comes from there;
#   - a binfmt_misc entry "qemu-i386" for i386 ELF programs only, with the F
#     flag (the kernel opens the emulator once, at registration, so it works
#     in any mount namespace and chroot), made again when qemu-i386 has been
#     installed since it was registered: the entry holds the old file.
# Without root, or where binfmt_misc cannot be had, nothing is changed and
# the 32-bit programs cannot run. The Linux targets' tests keep the
# release's own qemu-user (tools/release_qemu.sh).
#
# Prints one line on standard output, the verdict:
#   native: WHAT         the kernel runs them itself
#   emulated: WHAT       binfmt_misc hands each to qemu-i386
#   none: REASON         they cannot run here
# and exits 0 in all three cases; other exit codes are faults of this script.
set -euo pipefail
cd "$(dirname "$0")/.."

QEMU_MIN=10.0
binfmt=/proc/sys/fs/binfmt_misc
entry=$binfmt/qemu-i386
qemu=/usr/bin/qemu-i386
# qemu's own i386 pattern (qemu-binfmt-conf.sh): ELFCLASS32, little-endian,
# ET_EXEC or ET_DYN, EM_386. In the kernel's own notation; written as is.
magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
apt_opts=(-o DPkg::Lock::Timeout=600 -o Acquire::Retries=3)

say() { printf '%s\n' "$*" >&2; }
change() { printf 'Changing this machine: %s\n' "$*" >&2; }
verdict() { printf '%s\n' "$*"; exit 0; }

bash tools/deps.sh g++-i686-linux-gnu python3 >&2  # the probe below, and its parser of apt sources
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/probe.c" <<'EOF'
#include <stdio.h>
#include <sys/utsname.h>
int main(void) {
  struct utsname u;
  if (uname(&u) != 0) return 1;
  puts(u.machine);
  return 0;
}
EOF
i686-linux-gnu-gcc -static -O2 -o "$work/probe" "$work/probe.c"

# What uname() says to a 32-bit x86 program, or nothing when none starts.
probe() { env -u QEMU_CPU "$work/probe" 2>/dev/null || true; }

qemu_version() {  # of $qemu, "" when there is none
  [ -x "$qemu" ] || return 0
  "$qemu" --version 2>/dev/null | sed -n '1s/.* version \([0-9][0-9.]*\).*/\1/p'
}
qemu_new_enough() {
  local v; v=$(qemu_version)
  [ -n "$v" ] && dpkg --compare-versions "$v" ge "$QEMU_MIN"
}
entry_current() {  # ours, enabled, and registered after the emulator was installed
  [ -f "$entry" ] || return 1
  grep -qx enabled "$entry" && grep -qx "interpreter $qemu" "$entry" &&
    grep -q '^flags:.*F' "$entry" || return 1
  [ "$(stat -c %Z "$qemu")" -le "$(stat -c %Y "$entry")" ]
}
why=""  # set when this run found that the kernel runs none itself
describe_emulated() {
  printf 'emulated: every 32-bit x86 process runs under qemu-i386 %s' "$(qemu_version)"
  [ -f "$entry" ] && printf ', handed to it by the binfmt_misc entry qemu-i386'
  printf '%s\n' "$why"
}

seen=$(probe)
case "$seen" in
  x86_64) verdict "native: the kernel runs 32-bit x86 programs itself (its IA-32 emulation)" ;;
  i?86)
    if [ "$(uname -m)" = "$seen" ]; then
      verdict "native: a 32-bit x86 kernel"
    fi
    # Emulated already; the route may still want a newer qemu or a fresh
    # entry, which needs root.
    if qemu_new_enough && entry_current; then
      say "qemu-i386 $(qemu_version) and its binfmt_misc entry are in place already: nothing to change."
      verdict "$(describe_emulated)"
    fi
    need="32-bit x86 programs run here under an emulator that is not qemu-i386 $QEMU_MIN or later registered as the tests need" ;;
  "")
    why=", as this kernel runs no 32-bit x86 programs itself"
    need="this kernel runs no 32-bit x86 programs itself, and qemu-i386 $QEMU_MIN or later is not set up to run them"
    say "This kernel runs no 32-bit x86 programs; they can run under qemu-i386." ;;
  *) verdict "none: a 32-bit x86 program here says it runs on $seen" ;;
esac

[ "$(id -u)" -eq 0 ] ||
  verdict "none: $need, and setting that up (apt, binfmt_misc) needs root"

if [ ! -e "$binfmt/register" ]; then
  change "mounting binfmt_misc on $binfmt"
  modprobe binfmt_misc 2>/dev/null || true
  mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null || true
  [ -e "$binfmt/register" ] ||
    verdict "none: $need, and binfmt_misc cannot be mounted"
fi

# The release's codename and the archive its own sources use: the first
# enabled "deb" source of the release's main suite, in the one-line format
# (sources.list, *.list) or deb822 (*.sources). Printed as the file to add:
# its name, then its text.
backports_source() {
  python3 - "$1" <<'EOF'
import glob, re, sys

codename = sys.argv[1]
suite = codename + "-backports"

def one_line(path):
    for line in open(path, encoding="utf-8", errors="replace"):
        line = line.split("#", 1)[0].strip()
        m = re.match(r"deb\s+(\[[^\]]*\]\s+)?(\S+)\s+(\S+)(\s.*)?$", line)
        if m and m.group(3) == codename:
            return "%s.list" % suite, "deb %s%s %s main\n" % (m.group(1) or "", m.group(2), suite)
    return None

def deb822(path):
    text = open(path, encoding="utf-8", errors="replace").read()
    for stanza in re.split(r"\n\s*\n", text):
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
        if ("deb" in fields.get("types", "").split()
                and codename in fields.get("suites", "").split()
                and fields.get("enabled", "yes").lower() != "no"):
            keep = [(k, v) for k, v in fields.items()
                    if k not in ("types", "uris", "suites", "components", "enabled")]
            out = "Types: deb\nURIs: %s\nSuites: %s\nComponents: main\n" % (fields["uris"], suite)
            out += "".join("%s: %s\n" % ("-".join(p.capitalize() for p in k.split("-")), v)
                           for k, v in keep)
            return "%s.sources" % suite, out
    return None

for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    try:
        found = one_line(path)
    except OSError:
        continue
    if found:
        break
else:
    found = None
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        found = deb822(path)
        if found:
            break
if not found:
    sys.exit("no apt source of the release %s found" % codename)
print(found[0])
print(found[1], end="")
EOF
}

changed_qemu=0
if ! qemu_new_enough; then
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  candidate=$(apt-cache policy qemu-user 2>/dev/null | sed -n 's/^ *Candidate: //p')
  from=() added=""
  if [ -z "$candidate" ] || [ "$candidate" = "(none)" ] ||
     ! dpkg --compare-versions "${candidate#*:}" ge "$QEMU_MIN"; then
    from=(-t "$codename-backports")
    if ! grep -Eqs "^[^#]*[[:space:]]$codename-backports([[:space:]]|\$)" \
         /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; then
      source_text=$(backports_source "$codename") ||
        verdict "none: $need, and no apt source of $codename was found to take it from $codename-backports"
      added=/etc/apt/sources.list.d/$(head -n 1 <<<"$source_text")
      change "adding the apt source $added ($codename-backports of the archive the release's own sources use):"
      tail -n +2 <<<"$source_text" | tee "$added" | sed 's/^/    /' >&2
    fi
  fi
  change "installing qemu-user${from:+ from $codename-backports} (at least $QEMU_MIN; installed: $(qemu_version || true))"
  if ! apt-get "${apt_opts[@]}" update -qq >&2; then
    # A source that cannot be read would break every later apt-get update.
    [ -z "$added" ] || { change "removing $added again"; rm -f "$added"; }
    verdict "none: $need, and apt-get update failed${from:+ with the $codename-backports source}"
  fi
  DEBIAN_FRONTEND=noninteractive apt-get "${apt_opts[@]}" install -y -qq --no-install-recommends \
    "${from[@]}" qemu-user >/dev/null || true
  qemu_new_enough ||
    verdict "none: $need, and none could be installed (qemu-i386: $(qemu_version || true))"
  changed_qemu=1
fi

if ! entry_current; then
  if [ -f "$entry" ]; then
    change "removing the binfmt_misc entry qemu-i386 ($(sed -n 's/^interpreter //p' "$entry"), $(head -n 1 "$entry"), older than $qemu or not ours)"
    echo -1 >"$entry"
  fi
  change "registering $qemu with binfmt_misc for i386 ELF programs (entry qemu-i386, flag F)"
  printf ':qemu-i386:M::%s:%s:%s:F' "$magic" "$mask" "$qemu" >"$binfmt/register"
fi
[ "$changed_qemu" = 0 ] || say "qemu-i386 $(qemu_version) installed."

seen=$(probe)
case "$seen" in
  i?86) verdict "$(describe_emulated)" ;;
  *) verdict "none: with qemu-i386 registered, a 32-bit x86 program still does not run here (uname: ${seen:-nothing})" ;;
esac
