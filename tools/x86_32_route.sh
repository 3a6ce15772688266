#!/usr/bin/env bash
# How this machine runs 32-bit x86 programs (32-bit Wine's loader, wineboot
# and every process they start are such programs), and, where the kernel
# runs none itself, the route that makes them run: every i386 ELF handed by
# binfmt_misc to qemu-i386.
#
# The kernel is asked, not Wine: a small static i386 program is started
# and tells what uname() says to it. The kernel's own IA-32 emulation says
# "x86_64" (no 32-bit personality is set), qemu-i386 says "i686" (or i486,
# i586 for older emulated CPUs). When the kernel refuses it (ENOEXEC) or
# kills it at its first instruction, the kernel runs no 32-bit x86 programs
# and nothing sends them to an emulator. The same program built for this
# machine is started first from the same folder: a folder that runs no
# program at all (noexec) says nothing of the kernel. An enabled
# binfmt_misc entry of qemu-i386 means emulated, whatever uname says (a
# linux32 personality makes it say "i686" to every program).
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
#   none: REASON         they cannot run here: no root, no binfmt_misc
#   failed: REASON       the route is needed and could be set up here, but a
#                        step failed (apt, a probe): the test command fails
# and exits 0 in all four cases; other exit codes are faults of this script.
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

bash tools/deps.sh gcc g++-i686-linux-gnu python3 >&2  # the probes below, and the parser of apt sources
# In the build folder, not TMPDIR, which may be mounted noexec.
mkdir -p build
work=$(mktemp -d "$PWD/build/x86-32-probe.XXXXXX")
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
gcc -O2 -o "$work/native-probe" "$work/probe.c"
"$work/native-probe" >/dev/null 2>"$work/err" ||
  verdict "failed: a program built for this machine does not start from $work either ($(tail -n 1 "$work/err")), so it says nothing of 32-bit programs"

# What uname() says to a 32-bit x86 program; nothing when the kernel
# refuses it (ENOEXEC: bash says "Exec format error", exit status 126) or
# kills it at once (SIGSEGV or SIGILL: no 32-bit code segment to run in).
probe() {
  local rc=0
  # Not through env: execvp runs a file the kernel refuses as a shell script.
  (unset QEMU_CPU; "$work/probe") 2>"$work/err" || rc=$?
  case "$rc" in
    0|139|132) ;;
    126) grep -q 'Exec format error' "$work/err" ||
           verdict "failed: the 32-bit probe did not start: $(tail -n 1 "$work/err")" ;;
    *) verdict "failed: the 32-bit probe ended with status $rc: $(tail -n 1 "$work/err")" ;;
  esac
}
# An enabled binfmt_misc entry that hands i386 programs to a qemu-i386.
i386_entry() {
  local f
  for f in "$binfmt"/*; do
    [ -f "$f" ] && grep -qx enabled "$f" 2>/dev/null &&
      # qemu-user-static's entry names its own wrapper, i386-binfmt-P.
      grep -Eq '^interpreter .*/(qemu-i386|i386-binfmt)[^/]*$' "$f" && return 0
  done
  return 1
}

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

seen=$(probe)  # a fault of the probe comes as its verdict
case "$seen" in
  failed:*) verdict "$seen" ;;
  x86_64) verdict "native: the kernel runs 32-bit x86 programs itself (its IA-32 emulation)" ;;
  i?86)
    if ! i386_entry; then
      case "$(uname -m)" in
        i?86) verdict "native: a 32-bit x86 kernel, or a 32-bit personality (linux32) on a 64-bit one" ;;
        *) verdict "failed: a 32-bit x86 program here says $seen, and no binfmt_misc entry of qemu-i386 is enabled" ;;
      esac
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
# Found before anything else is changed: a binfmt_misc mounted read-only
# (a container's) takes no entry, so qemu would be installed for nothing.
[ -w "$binfmt/register" ] ||
  verdict "none: $need, and binfmt_misc takes no new entry here (read-only)"

# The file that adds the release's backports suite, copied from the
# machine's own source of Debian's archive (tools/backports_source.py):
# its name, then its text; or "present". Apt must have read its sources
# once to tell which are Debian's.
backports_source() {
  apt-cache policy 2>/dev/null | python3 tools/backports_source.py "$1" 2>/dev/null && return
  apt-get "${apt_opts[@]}" update -qq >&2 || true
  apt-cache policy 2>/dev/null | python3 tools/backports_source.py "$1"
}

changed_qemu=0
if ! qemu_new_enough; then
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  candidate=$(apt-cache policy qemu-user 2>/dev/null | sed -n 's/^ *Candidate: //p')
  from=() added=""
  if [ -z "$candidate" ] || [ "$candidate" = "(none)" ] ||
     ! dpkg --compare-versions "${candidate#*:}" ge "$QEMU_MIN"; then
    from=(-t "$codename-backports")
    source_text=$(backports_source "$codename") ||
      verdict "failed: $need, and no apt source of Debian's $codename was found to take it from $codename-backports"
    if [ "$source_text" != present ]; then
      added=/etc/apt/sources.list.d/$(head -n 1 <<<"$source_text")
      # A file of that name that is not a source in use (switched off, or of
      # another host) is the machine owner's: left as it is.
      [ ! -e "$added" ] || added=${added%.*}-keldro.${added##*.}
      change "adding the apt source $added ($codename-backports of the archive the release's own sources use):"
      tail -n +2 <<<"$source_text" | tee "$added" | sed 's/^/    /' >&2
    fi
  fi
  change "installing qemu-user${from:+ from $codename-backports} (at least $QEMU_MIN; installed: $(qemu_version || true))"
  # apt-get update exits 0 when a source cannot be fetched (a warning):
  # the install then fails, and is tried once more after a second update.
  if ! apt-get "${apt_opts[@]}" update -qq >&2; then
    # A source that cannot be read would break every later apt-get update.
    [ -z "$added" ] || { change "removing $added again"; rm -f "$added"; }
    verdict "failed: $need, and apt-get update failed${from:+ with the $codename-backports source}"
  fi
  install_qemu() {
    DEBIAN_FRONTEND=noninteractive apt-get "${apt_opts[@]}" install -y -qq --no-install-recommends \
      "${from[@]}" qemu-user >/dev/null
  }
  install_qemu || { sleep 10; apt-get "${apt_opts[@]}" update -qq >&2 || true; install_qemu; } || true
  if ! qemu_new_enough; then
    [ -z "$added" ] || { change "removing $added again"; rm -f "$added"; }
    verdict "failed: $need, and apt could not install it (qemu-i386: $(qemu_version || true))"
  fi
  changed_qemu=1
fi

# Another run may register the same entry at the same moment (EEXIST):
# what counts is that a current one is there afterwards.
if ! entry_current; then
  if [ -f "$entry" ]; then
    change "removing the binfmt_misc entry qemu-i386 ($(sed -n 's/^interpreter //p' "$entry"), $(head -n 1 "$entry"), older than $qemu or not ours)"
    { echo -1 >"$entry"; } 2>/dev/null || [ ! -f "$entry" ] ||
      verdict "none: $need, and binfmt_misc's entries cannot be changed here (read-only)"
  fi
  change "registering $qemu with binfmt_misc for i386 ELF programs (entry qemu-i386, flag F)"
  { printf ':qemu-i386:M::%s:%s:%s:F' "$magic" "$mask" "$qemu" >"$binfmt/register"; } 2>/dev/null ||
    entry_current || verdict "none: $need, and binfmt_misc takes no new entry here (read-only)"
fi
[ "$changed_qemu" = 0 ] || say "qemu-i386 $(qemu_version) installed."

seen=$(probe)
case "$seen" in
  failed:*) verdict "$seen" ;;
  i?86) verdict "$(describe_emulated)" ;;
  *) verdict "failed: with qemu-i386 registered, a 32-bit x86 program still does not run here (uname: ${seen:-nothing})" ;;
esac
