#!/usr/bin/env bash
# Makes the drive programs (scripts/drive.sh) and proves them:
# - the unit and integration tests built for i386 the same way, run under
#   qemu-i386-static (this kernel does not run 32-bit programs itself);
# - each drive program in a bare root holding only glibc, the X11 client
#   libraries, fonts and a shell (Debian 11's, so glibc 2.31), drawing on an
#   Xvfb of this machine and updating from a local HTTPS server
#   (build/tests/drive_tests, built by scripts/test.sh).
# Run as root after the normal build in build/.
set -euo pipefail
script="$(readlink -f "$0")"
cd "$(dirname "$script")/.."
source scripts/drive-lib.sh

if [ ! -x build/tests/drive_tests ]; then
  fail "build/tests/drive_tests is missing: build the normal build first (scripts/test.sh)"
fi

bash scripts/drive-deps.sh
drive_preflight
enter_private_mounts "$script" "$@"
hold_drive_cache
bash scripts/drive.sh amd64 i386
ensure_build_root

# Lets the kernel hand i386 programs to qemu, also inside a chroot (F: the
# emulator is opened now, not looked up in the root).
enable_i386_emulation() {
  if [ ! -f /proc/sys/fs/binfmt_misc/register ]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  fi
  if [ ! -f /proc/sys/fs/binfmt_misc/qemu-i386 ]; then
    printf '%s' ':qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:/usr/bin/qemu-i386-static:F' \
      > /proc/sys/fs/binfmt_misc/register
  fi
}

# The i386 unit and integration tests, built in the build root like the drive
# program, run here under qemu with the root's i386 libraries.
# They are built under this machine's path of the root (a link inside the root
# leads it back to itself), so the paths built into them hold on both sides.
run_i386_tests() {
  echo "== Building the i386 unit and integration tests"
  mkdir -p "$(dirname "$BUILD_ROOT$BUILD_ROOT")"
  ln -sfn / "$BUILD_ROOT$BUILD_ROOT"
  local build="$BUILD_ROOT/work/vt-build-i386-tests"
  in_root "cmake -S $BUILD_ROOT/work/vt-src -B $build $(toolchain_for i386) -DCMAKE_BUILD_TYPE=Release \
      -DVT_DRIVE_BUILD=ON -DVT_BUILD_DEMO=OFF -DVT_BUILD_BENCH=OFF -DVT_DEMO_DIR=$PWD/build/demo \
      -DVT_WERROR=${VT_WERROR:-OFF} \
      -DCMAKE_PREFIX_PATH=/work/poco-i386 $COMPILER_CACHE_OPTIONS
    cmake --build $build -j$JOBS --target unit_tests integration_tests vtpackage" \
    > "$DRIVE_WORK/tests-i386.log" 2>&1 || { tail -40 "$DRIVE_WORK/tests-i386.log"; return 1; }
  echo "== Running the i386 unit and integration tests under qemu"
  # The unit suite's crash series take most of its time: its processes go
  # side by side (scripts/run-suite.sh), each with its own X server.
  QEMU_LD_PREFIX="$BUILD_ROOT" VT_SUITE_SHARDS="${VT_SUITE_SHARDS:-6}" \
    scripts/run-suite.sh "$I386_SUITE_LIMIT" "$build/tests/unit_tests"
  # The 5 GiB package is the normal suites' alone: emulated, it would take long for nothing new.
  QEMU_LD_PREFIX="$BUILD_ROOT" VT_SUITE_SHARDS=1 \
    scripts/run-suite.sh "$I386_SUITE_LIMIT" "$build/tests/integration_tests" '--gtest_filter=-BigPackage.*'
}

# Time limits of the suites, in seconds: several times their usual time on a
# loaded machine (the emulated unit suite, with its crash series at every
# file operation, takes as long as the sanitizer runs).
I386_SUITE_LIMIT=2400
DRIVE_SUITE_LIMIT=600

enable_i386_emulation
run_i386_tests
for arch in amd64 i386; do
  ensure_bare_root "$arch"
  machine=x86_64
  if [ "$arch" = i386 ]; then machine=i686; fi
  echo "== Running the $arch drive program in a bare system"
  VT_DRIVE_PROGRAM="$DRIVE_WORK/drive-$arch/vtbootstrap" VT_BARE_ROOT="$DRIVE_WORK/bare-$arch" \
  VT_DRIVE_MACHINE="$machine" scripts/run-suite.sh "$DRIVE_SUITE_LIMIT" build/tests/drive_tests
done

# A drive program built with the maker's key, as a maker following the
# README builds it: it refuses an unsigned tree and installs a signed one.
keys="$DRIVE_WORK/keys"
rm -rf "$keys"
mkdir -p "$keys"
build/src/vtpackage keygen "$keys/maker.key" "$keys/maker.pub" > /dev/null
VT_UPDATE_PUBLIC_KEY="$(cat "$keys/maker.pub")" VT_DRIVE_SUFFIX=-keyed bash scripts/drive.sh amd64
ensure_bare_root amd64
echo "== Running the keyed amd64 drive program in a bare system"
VT_DRIVE_PROGRAM="$DRIVE_WORK/drive-amd64-keyed/vtbootstrap" VT_BARE_ROOT="$DRIVE_WORK/bare-amd64" \
VT_DRIVE_MACHINE=x86_64 VT_DRIVE_SIGNING_KEY="$keys/maker.key" \
  scripts/run-suite.sh "$DRIVE_SUITE_LIMIT" build/tests/drive_tests --gtest_filter='BareSystemKeyed.*'
prune_drive_cache
echo "Drive programs passed."
