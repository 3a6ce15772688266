#!/usr/bin/env bash
# The qemu-user that runs the Linux targets' tests: the release's own (on
# bookworm 7.2), on every machine. Where /usr/bin holds another, because
# tools/x86_32_route.sh installed backports' qemu-user for 32-bit Wine (it
# replaces the release's package: apt cannot keep both), the release's own
# is unpacked beside it with dpkg-deb -x into build/qemu-user-VERSION, and
# its folder of programs printed for the front of PATH. Prints nothing when
# /usr/bin holds the release's own, or the release has none.
#
# Why not backports' 10.0 for these too: under it one reader test, which
# reads a log through /proc/self/mem with a hole unmapped in it, sees the
# hole as zeros for the 32-bit targets, i386 and ARM (qemu keeps the guest's
# unmapped space reserved), and makes qemu-s390x itself die of SIGSEGV in
# about half the runs.
set -euo pipefail
cd "$(dirname "$0")/.."

codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
# The release suite's own version, as apt-cache madison lists it.
release=$(apt-cache madison qemu-user 2>/dev/null |
  awk -F' [|] ' -v suite="$codename/main" 'index($3, " " suite " ") { print $2; exit }')
installed=$(dpkg-query -W -f='${Version}' qemu-user 2>/dev/null || true)
[ -n "$release" ] && [ "$release" != "$installed" ] || exit 0
# An older or a security build of the release's own (a machine that has not
# taken the last point release) is the release's qemu all the same: only a
# newer upstream version, backports', is replaced here.
upstream() { local v=${1#*:}; echo "${v%%+*}"; }
[ -z "$installed" ] || dpkg --compare-versions "$(upstream "$installed")" gt "$(upstream "$release")" ||
  exit 0

dir=$PWD/build/qemu-user-${release#*:}
if [ ! -x "$dir/usr/bin/qemu-aarch64" ]; then
  echo "The Linux targets' tests run under $codename's own qemu-user $release, not the" \
    "installed ${installed:-none}: unpacking it into $dir" >&2
  work=$(mktemp -d)
  # apt downloads as its own user where it can, into a folder it may write.
  [ "$(id -u)" -ne 0 ] || chown _apt "$work" 2>/dev/null || true
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && apt-get download -qq "qemu-user=$release" >&2)
  rm -rf "$dir"
  dpkg-deb -x "$work"/qemu-user_*.deb "$dir"
  # Its shared libraries (qemu 7.2 is not linked statically).
  deps=$(dpkg-deb -f "$work"/qemu-user_*.deb Depends | tr ',' '\n' |
    sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' | grep .)
  # shellcheck disable=SC2086
  bash tools/deps.sh $deps >&2
fi
"$dir/usr/bin/qemu-aarch64" --version >/dev/null
echo "$dir/usr/bin"
