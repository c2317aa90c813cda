#!/usr/bin/env bash
# Makes ready drive folders: build-drive/drive-<arch>/ with a self-contained
# vtbootstrap (POCO, FLTK, OpenSSL, libpng, libjpeg, zlib and the C++ runtime
# linked in; glibc and the X11 libraries are the PC's) and an empty ".lib"
# for the product's own files.
#
#   scripts/drive.sh [amd64] [i386]      (default: both)
#
# Builds inside a Debian 11 root so that the programs run with glibc 2.31 or
# later; i386 is a cross build there. The root and the static POCO come from
# the machine's build cache (scripts/drive-lib.sh), made the first time. Fails when a program needs a newer glibc
# or a shared library outside glibc and the X11 family. Run as root; installs
# what it needs. The same build settings as the development build:
#   VT_UPDATE_SERVER        the update server's address
#   VT_UPDATE_PUBLIC_KEY    the maker's public key(s): the program then checks signatures
#   VT_UPDATE_MIN_SEQUENCE  the lowest signed sequence a new drive accepts
#   VT_PROGRAM_VERSION      the program's version (default: the sources' own)
# VT_DRIVE_SUFFIX names the folders apart (build-drive/drive-<arch><suffix>/).
set -euo pipefail
script="$(readlink -f "$0")"
cd "$(dirname "$script")/.."
source scripts/drive-lib.sh

architectures=("$@")
if [ ${#architectures[@]} -eq 0 ]; then architectures=(amd64 i386); fi
for arch in "${architectures[@]}"; do toolchain_for "$arch" > /dev/null; done

# Shared libraries a drive program may ask of the PC.
ALLOWED_LIBRARIES='^(libc|libm|libdl|libpthread|librt|ld-linux|ld-linux-x86-64|libX11|libXext|libXft|libfontconfig|libXrender|libXcursor|libXfixes|libXinerama)\.so'

bash scripts/drive-deps.sh
drive_preflight
enter_private_mounts "$script" "$@"
hold_drive_cache
ensure_build_root

# Builds vtbootstrap for one architecture in the build root.
build_program() {
  local arch="$1"
  local options=""
  if [ -n "${VT_UPDATE_SERVER:-}" ]; then options+=" $(printf '%q' "-DVT_UPDATE_SERVER=$VT_UPDATE_SERVER")"; fi
  options+=" $(printf '%q' "-DVT_UPDATE_PUBLIC_KEY=${VT_UPDATE_PUBLIC_KEY:-}")"
  options+=" $(printf '%q' "-DVT_UPDATE_MIN_SEQUENCE=${VT_UPDATE_MIN_SEQUENCE:-0}")"
  # Unset, the version of the sources, not one an earlier build left in the cache.
  if [ -n "${VT_PROGRAM_VERSION:-}" ]; then
    options+=" $(printf '%q' "-DVT_PROGRAM_VERSION=$VT_PROGRAM_VERSION")"
  else
    options+=" -UVT_PROGRAM_VERSION"
  fi
  echo "== Building vtbootstrap for $arch"
  in_root "cmake -S /work/vt-src -B /work/vt-build-$arch$suffix $(toolchain_for "$arch") -DCMAKE_BUILD_TYPE=Release \
      -DVT_DRIVE_BUILD=ON -DVT_BUILD_TESTS=OFF -DVT_BUILD_DEMO=OFF -DVT_BUILD_BENCH=OFF -DVT_WERROR=${VT_WERROR:-OFF} \
      -DCMAKE_PREFIX_PATH=/work/poco-$arch $COMPILER_CACHE_OPTIONS $options
    cmake --build /work/vt-build-$arch$suffix -j$JOBS --target vtbootstrap" > "$DRIVE_WORK/vtbootstrap-$arch$suffix.log" 2>&1 \
    || { tail -40 "$DRIVE_WORK/vtbootstrap-$arch$suffix.log"; return 1; }
}
# Fails when the program needs a glibc above the floor or a library the PC
# cannot be expected to have.
check_program() {
  local program="$1"
  local highest
  highest=$(objdump -T "$program" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -1)
  if [ "$(printf '%s\n%s\n' "$highest" "$GLIBC_FLOOR" | sort -V | tail -1)" != "$GLIBC_FLOOR" ]; then
    echo "$program needs glibc $highest, above the floor $GLIBC_FLOOR" >&2
    return 1
  fi
  local needed unexpected
  needed=$(objdump -p "$program" | awk '/NEEDED/ { print $2 }')
  unexpected=$(echo "$needed" | grep -Ev "$ALLOWED_LIBRARIES" || true)
  if [ -n "$unexpected" ]; then
    echo "$program needs libraries the PC may not have: $unexpected" >&2
    return 1
  fi
  echo "   needs glibc $highest (floor $GLIBC_FLOOR) and:" $needed
}

suffix="${VT_DRIVE_SUFFIX:-}"
if [ -n "${VT_UPDATE_PUBLIC_KEY:-}" ]; then
  keys=$(tr ',;' '\n\n' <<< "$VT_UPDATE_PUBLIC_KEY" | grep -c .)
  signatures="checks signatures (update keys: $keys; minimum sequence ${VT_UPDATE_MIN_SEQUENCE:-0})"
else
  signatures="does not check signatures (no VT_UPDATE_PUBLIC_KEY): it installs any update tree its server serves"
fi
sync_sources
for arch in "${architectures[@]}"; do
  ensure_poco "$arch"
  build_program "$arch"
  drive="$DRIVE_WORK/drive-$arch$suffix"
  rm -rf "$drive"
  mkdir -p "$drive/.lib"
  objcopy --strip-all "$WORK/vt-build-$arch$suffix/src/vtbootstrap" "$drive/vtbootstrap"
  check_program "$drive/vtbootstrap"
  version=$(sed -n 's/^VT_PROGRAM_VERSION:STRING=//p' "$WORK/vt-build-$arch$suffix/CMakeCache.txt")
  echo "== $drive: vtbootstrap $version, $(stat -c %s "$drive/vtbootstrap") bytes ($(file -b "$drive/vtbootstrap" | cut -d, -f1-2))"
  echo "   $signatures"
done
prune_drive_cache
