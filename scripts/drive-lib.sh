# Shared by drive.sh and drive-test.sh: the Debian 11 build root and the
# commands run inside it. Everything slow is kept under build-drive/ and
# reused by the next run.

DRIVE_WORK="$PWD/build-drive"
BUILD_ROOT="$DRIVE_WORK/root-bullseye"
DEBIAN_MIRROR="${DEBIAN_MIRROR:-http://deb.debian.org/debian}"
JOBS="$(nproc)"
# The oldest glibc the drive programs may need: Debian 11, Ubuntu 20.04.
GLIBC_FLOOR=2.31

# Libraries the program is built against, for each architecture of the root.
TARGET_LIBRARIES=(
  libfltk1.3-dev libssl-dev libpng-dev libjpeg-dev zlib1g-dev
  libx11-dev libxext-dev libxft-dev libfontconfig1-dev libxrender-dev
  libxcursor-dev libxfixes-dev libxinerama-dev libgtest-dev libgmock-dev
)
ROOT_TOOLS=(build-essential cmake dpkg-dev g++-i686-linux-gnu file)

proc_mounted_here=0
release_build_root() {
  if [ "$proc_mounted_here" = 1 ]; then
    umount "$BUILD_ROOT/proc" || true
    proc_mounted_here=0
  fi
}

# Runs a bash command inside the build root, with a clean environment.
in_root() {
  if ! mountpoint -q "$BUILD_ROOT/proc"; then
    mount -t proc proc "$BUILD_ROOT/proc"
    proc_mounted_here=1
  fi
  nice chroot "$BUILD_ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive /bin/bash -euo pipefail -c "$1"
}

# A Debian 11 root with the compilers and both architectures' libraries.
ensure_build_root() {
  if [ ! -f "$BUILD_ROOT/.vt-bootstrapped" ]; then
    echo "== Making the Debian 11 build root (debootstrap, a few minutes)"
    rm -rf "$BUILD_ROOT.tmp"
    debootstrap --variant=minbase --arch=amd64 bullseye "$BUILD_ROOT.tmp" "$DEBIAN_MIRROR" \
      > "$DRIVE_WORK/debootstrap.log" 2>&1 || { tail -20 "$DRIVE_WORK/debootstrap.log"; return 1; }
    rm -rf "$BUILD_ROOT"
    mv "$BUILD_ROOT.tmp" "$BUILD_ROOT"
    touch "$BUILD_ROOT/.vt-bootstrapped"
  fi
  # Debian 11's libfltk1.3-dev cannot be installed for two architectures at
  # once: the i386 static libraries are unpacked from its package beside the
  # amd64 one (the headers are the same).
  local wanted="${ROOT_TOOLS[*]} ${TARGET_LIBRARIES[*]}"
  for library in "${TARGET_LIBRARIES[@]}"; do
    if [ "$library" != libfltk1.3-dev ]; then wanted+=" $library:i386"; fi
  done
  if [ "$(cat "$BUILD_ROOT/.vt-packages" 2>/dev/null)" != "$wanted" ]; then
    echo "== Installing the build packages in the build root"
    in_root "dpkg --add-architecture i386 && apt-get update -q && apt-get install -y -q --no-install-recommends $wanted
      rm -rf /work/fltk-i386 && mkdir -p /work/fltk-i386 && cd /work/fltk-i386 && apt-get download libfltk1.3-dev:i386
      dpkg -x libfltk1.3-dev_*_i386.deb unpacked && cp unpacked/usr/lib/i386-linux-gnu/*.a /usr/lib/i386-linux-gnu/" \
      > "$DRIVE_WORK/root-packages.log" 2>&1 || { tail -30 "$DRIVE_WORK/root-packages.log"; return 1; }
    echo "$wanted" > "$BUILD_ROOT/.vt-packages"
  fi
  mkdir -p "$BUILD_ROOT/work"
}

# Debian 12's POCO source package, fetched with a private sources list and
# unpacked (with Debian's patches) in the build root as /work/poco-src.
ensure_poco_source() {
  if [ -f "$BUILD_ROOT/work/poco-src/CMakeLists.txt" ]; then return; fi
  echo "== Fetching Debian's POCO source package"
  local apt_dir="$DRIVE_WORK/apt-source"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$BUILD_ROOT/work/poco-download"
  echo "deb-src $DEBIAN_MIRROR bookworm main" > "$apt_dir/sources.list"
  local apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/none"
                     -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -q)
  apt-get "${apt_options[@]}" update > "$DRIVE_WORK/poco-source.log" 2>&1
  (cd "$BUILD_ROOT/work/poco-download" && apt-get "${apt_options[@]}" source --download-only poco) \
    >> "$DRIVE_WORK/poco-source.log" 2>&1 || { tail -20 "$DRIVE_WORK/poco-source.log"; return 1; }
  in_root "cd /work/poco-download && rm -rf /work/poco-src.tmp && dpkg-source -x poco_*.dsc /work/poco-src.tmp \
           && mv /work/poco-src.tmp /work/poco-src" >> "$DRIVE_WORK/poco-source.log" 2>&1
}

# The toolchain argument of CMake for an architecture.
toolchain_for() {
  case "$1" in
    amd64) echo "" ;;
    i386) echo "-DCMAKE_TOOLCHAIN_FILE=/work/i686-linux-gnu.cmake" ;;
    *) echo "unknown architecture $1" >&2; return 1 ;;
  esac
}

# POCO built static, with its bundled expat, pcre and zlib, only the modules
# the program uses (and JSON, which POCO's CMake package of Util asks for);
# installed in the build root as /work/poco-<arch>.
ensure_poco() {
  local arch="$1"
  cp cmake/i686-linux-gnu.cmake "$BUILD_ROOT/work/i686-linux-gnu.cmake"
  local stamp="$BUILD_ROOT/work/poco-$arch/.vt-installed"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$(declare -f ensure_poco)" ]; then return; fi
  echo "== Building POCO static for $arch (several minutes)"
  local modules=""
  for module in XML JSON UTIL NET NETSSL CRYPTO ZIP; do modules+=" -DENABLE_$module=ON"; done
  for module in ENCODINGS ENCODINGS_COMPILER MONGODB REDIS PDF JWT DATA DATA_SQLITE DATA_MYSQL \
                DATA_POSTGRESQL DATA_ODBC SEVENZIP APACHECONNECTOR CPPPARSER POCODOC PAGECOMPILER \
                PAGECOMPILER_FILE2PAGE ACTIVERECORD ACTIVERECORD_COMPILER NETSSL_WIN TESTS; do
    modules+=" -DENABLE_$module=OFF"
  done
  # The build folder is kept: an interrupted build goes on where it stopped.
  in_root "rm -rf /work/poco-$arch
    cmake -S /work/poco-src -B /work/poco-build-$arch $(toolchain_for "$arch") -DCMAKE_BUILD_TYPE=Release \
      -DBUILD_SHARED_LIBS=OFF -DPOCO_UNBUNDLED=OFF -DOPENSSL_USE_STATIC_LIBS=ON $modules \
      -DCMAKE_INSTALL_PREFIX=/work/poco-$arch
    cmake --build /work/poco-build-$arch -j$JOBS
    cmake --install /work/poco-build-$arch
    " > "$DRIVE_WORK/poco-$arch.log" 2>&1 || { tail -30 "$DRIVE_WORK/poco-$arch.log"; return 1; }
  # Remembers how it was built: a change of these steps builds it again.
  declare -f ensure_poco > "$stamp"
}

# Copies the project's sources into the build root as /work/vt-src (times kept,
# so an unchanged file is not compiled again).
sync_sources() {
  rm -rf "$BUILD_ROOT/work/vt-src"
  mkdir -p "$BUILD_ROOT/work/vt-src"
  cp -a CMakeLists.txt cmake src resources tests demo bench "$BUILD_ROOT/work/vt-src/"
}
