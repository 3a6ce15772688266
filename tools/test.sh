#!/usr/bin/env bash
# Builds keldro and runs every test:
#   1. the native build's unit and end-to-end tests, the manual page's
#      checks, the install tree and the packages; the program on real
#      file-system images (ext4, ext3, ext2, XFS, btrfs, tmpfs, and FAT, exFAT
#      and NTFS through FUSE), where the machine lets root mount them;
#   2. the same under AddressSanitizer, UndefinedBehaviorSanitizer and
#      LeakSanitizer, and the unit and end-to-end tests under
#      ThreadSanitizer;
#   3. KELDRO.EXE for 64- and 32-bit Windows cross-built with MinGW-w64, the
#      same tests run under Wine, and the release zips;
#   4. keldro for 64- and 32-bit ARM, 32-bit x86 and big-endian s390x Linux
#      cross-built, the same tests run under qemu-user (the 32-bit ARM ones
#      twice: on an ARMv6 and an ARMv7 core); the .deb and .tar.gz packages;
#   5. the browser page: the core compiled to WebAssembly with Emscripten,
#      run in node and in three browser engines (headless Chromium, headless
#      Firefox ESR, WebKitGTK's MiniBrowser in Xvfb) against the native
#      program, and its zip; an engine that cannot start here is SKIPPED,
#      with the reason, and the versions that ran are printed;
#   6. the same commit built again in another folder: every program and
#      package must come out byte for byte the same;
#   7. each fuzz target for KELDRO_FUZZ_SECONDS (default 60).
# Every preset it checks or packages is configured afresh and built clean
# after the package install, so that nothing linked against libraries the
# install has since replaced (a static program holds its C library) is
# tested or compared.
#
# Some kernels run no 32-bit x86 programs (built without IA-32 emulation):
# there 32-bit Wine and every process it starts run under qemu-i386, handed
# to it by binfmt_misc, which tools/x86_32_route.sh sets up (it changes the
# machine: an apt source, qemu-user's version, a binfmt_misc entry; each is
# said before it is made). Where that cannot be set up (no root, no
# binfmt_misc), the 32-bit Windows program and its zip are still built and
# checked for reproducibility, but its tests under Wine are skipped; where
# it could be set up and a step failed (apt, a probe), they are skipped too
# and the test command fails once every other step has run. The last lines
# say which way the 32-bit tests ran, or why they did not.
# KELDRO_NO_X86_32=1 skips them on any machine and leaves the route alone
# (no apt source, qemu-user or binfmt_misc entry is changed for them).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine wine64 wine32:i386 \
  g++-aarch64-linux-gnu g++-arm-linux-gnueabi g++-i686-linux-gnu g++-s390x-linux-gnu qemu-user \
  clang libclang-rt-dev e2fsprogs mandoc man-db lintian emscripten node-acorn chromium chromium-driver \
  firefox-esr python3-websockets webkit2gtk-driver xvfb acl attr xfsprogs btrfs-progs dosfstools fusefat exfat-fuse exfatprogs ntfs-3g strace python3-pyte

step() { printf '\n=== %s (%d s in)\n' "$*" "$SECONDS"; }
not_run=()  # steps skipped on this machine, each with its reason
skip() { printf 'SKIPPED: %s\n' "$*"; not_run+=("$*"); }

# configure and build PRESET from a clean slate (see above)
build() {
  cmake --fresh --preset "$1" >/dev/null
  cmake --build --preset "$1" --clean-first -j "$(nproc)"
}

step "native build and tests"
build release
ctest --preset release
cpack --preset release

# The program on real file systems, each in an image of its own: full
# disks, interrupted runs, read-only mounts, FAT's fixed root folder.
step "real file systems: ext4, ext3, ext2, XFS, btrfs, tmpfs, FAT16, FAT32, exFAT, NTFS"
python3 tests/fs/fs_tests.py --program build/release/keldro | tee build/fs_tests.log
while IFS= read -r line; do
  not_run+=("${line#SKIPPED: }")
done < <(grep '^SKIPPED: ' build/fs_tests.log || true)

step "sanitizers"
build asan
ctest --preset asan

# The reader thread's hand-over under ThreadSanitizer: every unit and
# end-to-end case starts that thread where two processors are usable. A
# report ends the program at once (exit status 66), so a case that expects
# a clean exit or a death by a signal fails on it.
step "ThreadSanitizer"
build tsan
ctest --preset tsan
if [ "$(nproc)" -lt 2 ]; then
  skip "the end-to-end cases under ThreadSanitizer started no reader thread: one processor here"
fi

# One Wine server per prefix for the whole run, started with the prefix's
# own services before any test: each program then starts quickly, and no
# service started by a test holds the test's output pipe open. The 32-bit
# build has a prefix of its own (as in its test preset): one made before
# wine32 was installed cannot run 32-bit programs.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine_x86_prefix=$PWD/build/wine-x86
wine_up() {  # LOADER: makes the prefix in WINEPREFIX (default ~/.wine) ready
  mkdir -p "${WINEPREFIX:-$HOME/.wine}"
  wineserver -p 2>/dev/null || true  # already running is fine
  "$1" wineboot --init >/dev/null 2>&1 || true
}
trap 'wineserver -k 2>/dev/null || true
      WINEPREFIX=$wine_x86_prefix wineserver -k 2>/dev/null || true' EXIT

step "64-bit Windows build and tests under Wine"
wine_up /usr/lib/wine/wine64
build windows
ctest --preset windows
cpack --preset windows

# How 32-bit x86 programs, 32-bit Wine among them, run here: the kernel is
# asked, not Wine (once qemu-i386 is registered, Wine starts either way).
step "32-bit x86 programs: native, or emulated by qemu-i386"
x86_32_reason="" x86_32_way="" x86_32_failed=""
if [ "${KELDRO_NO_X86_32:-}" = 1 ]; then
  x86_32_reason="KELDRO_NO_X86_32=1 is set"
else
  x86_32_way=$(bash tools/x86_32_route.sh)
  echo "$x86_32_way"
  case "$x86_32_way" in
    none:*) x86_32_reason=${x86_32_way#none: } ;;
    # Could have been set up here, and was not: every other step still runs,
    # and the test command fails at the end.
    failed:*) x86_32_reason=${x86_32_way#failed: } x86_32_failed=1 ;;
  esac
fi
step "32-bit Windows build and tests under Wine"
(
  export WINEPREFIX=$wine_x86_prefix WINEARCH=win32
  build windows-x86
  if [ -z "$x86_32_reason" ]; then
    started=$SECONDS
    # Wine's own services on the CPU the tests run on, where qemu-i386 runs them.
    QEMU_CPU=pentium3 wine_up /usr/lib/wine/wine
    echo "32-bit Wine prefix and server ready in $((SECONDS - started)) s"
    ctest --preset windows-x86
  else
    # What needs no Wine still runs: the .exe files' version resources,
    # manifests and imports (ctest cannot list the tests without Wine).
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/windows-x86/CMakeCache.txt)
    for exe in KELDRO KELDRO-DROP; do
      python3 tests/windows/check_pe.py resources --program "build/windows-x86/$exe.EXE" \
        --version "$version"
      python3 tests/windows/check_pe.py imports --program "build/windows-x86/$exe.EXE"
    done
  fi
  cpack --preset windows-x86
)
if [ -n "$x86_32_failed" ]; then
  printf 'FAILED: 32-bit Windows tests under Wine: %s\n' "$x86_32_reason"
elif [ -n "$x86_32_reason" ]; then
  skip "32-bit Windows tests under Wine: $x86_32_reason"
fi

# The Linux targets' tests run under the release's own qemu-user on every
# machine: where the route above installed a newer one, the release's is
# unpacked beside it, and its folder put first in PATH while each preset is
# configured (the build keeps the emulator's full path).
linux_qemu=$(bash tools/release_qemu.sh)
for preset in linux-arm64 linux-armhf linux-i386 linux-s390x; do
  step "$preset build and tests under qemu-user"
  PATH=${linux_qemu:+$linux_qemu:}$PATH build "$preset"
  grep '^KELDRO_EMULATOR:' "build/$preset/CMakeCache.txt"
  ctest --preset "$preset"
done
# The same 32-bit ARM build once more, emulating an ARMv7 core.
step "linux-armhf tests again on a Cortex-A7"
ctest --preset linux-armhf-cortex-a7
cpack --preset linux-arm64
cpack --preset linux-armhf
cpack --preset linux-i386

step "browser page: WebAssembly, tests in node, Chromium, Firefox and WebKit"
# Emscripten's JavaScript optimiser needs Debian's acorn (node-acorn).
export NODE_PATH=/usr/share/nodejs
build web
# Each browser test adds the engine's version, or why it was skipped.
engines=build/web/web-engines.txt
rm -f "$engines"
ctest --preset web
echo "The page's tests ran in:"
sed -n 's/^engine: \(.*\) ran the page.s .* tests$/  \1/p' "$engines" | sort -u
while IFS= read -r line; do
  not_run+=("${line#SKIPPED: }")
done < <(grep '^SKIPPED: ' "$engines" || true)
cpack --preset web
python3 tests/web/web_tests.py zip --page build/web/page --zip build/web/keldro-*-web.zip

step "reproducible builds: the same commit built again in build/rebuild"
python3 tools/reproducible.py --programs linux-s390x \
  --packages release linux-arm64 linux-armhf linux-i386 windows windows-x86 web

step "fuzzing"
bash tools/fuzz.sh
if [ -n "$x86_32_failed" ]; then
  step "FAILED: every other step passed"
  echo "The 32-bit Windows tests did not run: setting up their route failed: $x86_32_reason."
  if [ ${#not_run[@]} -gt 0 ]; then
    echo "Not run on this machine either:"
    printf '  - %s\n' "${not_run[@]}"
  fi
  exit 1
fi
step "all passed"
if [ -z "$x86_32_reason" ]; then
  echo "The 32-bit Windows tests ran under 32-bit Wine, ${x86_32_way}."
else
  echo "The 32-bit Windows tests did not run: $x86_32_reason."
fi
if [ ${#not_run[@]} -eq 0 ]; then
  echo "Every step ran."
else
  echo "Not run on this machine:"
  printf '  - %s\n' "${not_run[@]}"
fi
