# Shared by drive.sh and drive-test.sh: the Debian 11 build root, the static
# POCO libraries and the bare roots, and the commands run inside the build root.
#
# The slow parts that never change with the project's sources are kept in a
# cache outside the clone ($VT_BUILD_CACHE/drive, by default
# /var/cache/vantorel-build/drive) and reused by every clone on this machine.
# Each entry is named after a key made of what it is made from, so a change of
# recipe makes a new entry. An entry is made under a temporary name and renamed
# when complete; a run holds the cache's lock while it makes or uses entries,
# and removes the oldest entries beyond the last few of each kind.
#
# What a run makes from the project's sources stays in the clone's build-drive/:
# its work folder is mounted as /work in the build root, in a mount namespace of
# the run's own, so nothing of a run is left mounted once it ends.

source "$(dirname "${BASH_SOURCE[0]}")/build-cache.sh"

DRIVE_WORK="$PWD/build-drive"
WORK="$DRIVE_WORK/work"
DRIVE_CACHE="$BUILD_CACHE/drive"
SUITE=bullseye
DEBIAN_MIRROR="${DEBIAN_MIRROR:-http://deb.debian.org/debian}"
JOBS="$(nproc)"
# The oldest glibc the drive programs may need: Debian 11, Ubuntu 20.04.
GLIBC_FLOOR=2.31
# Entries of each kind kept in the cache.
KEEP_ENTRIES=3
# At most this long for another run to release the cache.
LOCK_WAIT_SECONDS=3600

# Libraries the program is built against, for each architecture of the root.
TARGET_LIBRARIES=(
  libfltk1.3-dev libssl-dev libpng-dev libjpeg-dev zlib1g-dev
  libx11-dev libxext-dev libxft-dev libfontconfig1-dev libxrender-dev
  libxcursor-dev libxfixes-dev libxinerama-dev libgtest-dev libgmock-dev
)
ROOT_TOOLS=(build-essential cmake dpkg-dev g++-i686-linux-gnu file ccache)

# Only what a desktop PC surely has: glibc, the X11 client libraries that
# FLTK uses, fontconfig with one font family, and a shell for the stub Java.
BARE_PACKAGES=(
  libc6 libgcc-s1 libcrypt1
  libx11-6 libxcb1 libxau6 libxdmcp6 libbsd0 libmd0
  libxext6 libxrender1 libxcursor1 libxfixes3 libxinerama1
  libxft2 libfontconfig1 libfreetype6 libpng16-16 zlib1g libbrotli1 libexpat1 libuuid1
  dash
)
BARE_COMMON_PACKAGES=(libx11-data fontconfig-config fonts-dejavu-core)

# POCO's modules: the ones the program uses, and JSON, which POCO's CMake
# package of Util asks for.
POCO_MODULES_ON=(XML JSON UTIL NET NETSSL CRYPTO ZIP)
POCO_MODULES_OFF=(ENCODINGS ENCODINGS_COMPILER MONGODB REDIS PDF JWT DATA DATA_SQLITE DATA_MYSQL
                  DATA_POSTGRESQL DATA_ODBC SEVENZIP APACHECONNECTOR CPPPARSER POCODOC PAGECOMPILER
                  PAGECOMPILER_FILE2PAGE ACTIVERECORD ACTIVERECORD_COMPILER NETSSL_WIN TESTS)

fail() {
  echo "$*" >&2
  exit 1
}

# --- Keys and entries ------------------------------------------------------

# A short digest of the texts given.
cache_key() {
  printf '%s\n' "$@" | sha256sum | cut -c1-16
}

root_key() {
  cache_key "$SUITE" "${ROOT_TOOLS[*]}" "${TARGET_LIBRARIES[*]}" "$(declare -f make_build_root)"
}

# The version of Debian 12's POCO that the normal build uses: the drive
# program is built from the same source.
poco_version() {
  dpkg-query -W -f='${source:Version}' libpoco-dev 2>/dev/null
}

poco_key() {
  cache_key "$1" "$(poco_version)" "$(root_key)" "${POCO_MODULES_ON[*]}" "${POCO_MODULES_OFF[*]}" \
    "$(declare -f build_poco)" "$(cat cmake/i686-linux-gnu.cmake)"
}

bare_key() {
  cache_key "$1" "$SUITE" "${BARE_PACKAGES[*]}" "${BARE_COMMON_PACKAGES[*]}" "$(declare -f make_bare_root)"
}

root_entry() { echo "$DRIVE_CACHE/root-$(root_key)"; }
poco_entry() { echo "$DRIVE_CACHE/poco-$1-$(poco_key "$1")"; }
bare_entry() { echo "$DRIVE_CACHE/bare-$1-$(bare_key "$1")"; }

# Marks an entry as used now; the least recently used ones go first.
touch_entry() {
  touch "$1/.vt-used"
}

# Moves a finished entry from its temporary name to its own.
publish_entry() {
  local temporary="$1" entry="$2"
  touch "$temporary/.vt-used"
  rm -rf "$entry"
  mv "$temporary" "$entry"
}

# --- Before anything is built ----------------------------------------------

# Entries that this machine's cache does not hold yet, as readable names.
missing_entries() {
  local missing=()
  [ -d "$(root_entry)" ] || missing+=("the Debian 11 build root")
  local arch
  for arch in amd64 i386; do
    [ -d "$(poco_entry "$arch")" ] || missing+=("POCO for $arch")
    [ -d "$(bare_entry "$arch")" ] || missing+=("the bare $arch root")
  done
  local joined=""
  local name
  for name in "${missing[@]}"; do joined+="${joined:+, }$name"; done
  echo "$joined"
}

# Says at once what the drive part needs and lacks: root, its tools, a
# writable cache and, when the cache lacks something, the package mirror.
drive_preflight() {
  local problems=()
  [ "$(id -u)" -eq 0 ] || problems+=("it must run as root (debootstrap, chroot, mounts)")
  local tool
  for tool in debootstrap chroot unshare mount flock qemu-i386-static objdump file curl; do
    command -v "$tool" > /dev/null || problems+=("the command $tool is missing (scripts/drive-deps.sh installs it)")
  done
  [ -n "$(poco_version)" ] || problems+=("libpoco-dev is not installed (scripts/install-deps.sh installs it)")
  if ! mkdir -p "$DRIVE_CACHE" 2> /dev/null || [ ! -w "$DRIVE_CACHE" ]; then
    problems+=("its cache $DRIVE_CACHE cannot be written (set VT_BUILD_CACHE to another folder)")
  fi
  if [ ${#problems[@]} -eq 0 ]; then
    local missing
    missing="$(missing_entries)"
    if [ -n "$missing" ]; then
      local suite reply
      for suite in "$SUITE" bookworm; do
        if ! reply=$(curl -fsS --max-time 30 -o /dev/null "$DEBIAN_MIRROR/dists/$suite/Release" 2>&1); then
          problems+=("it must fetch Debian packages to make what its cache lacks ($missing), and the mirror $DEBIAN_MIRROR does not answer for $suite: $reply (set DEBIAN_MIRROR to a mirror that answers)")
          break
        fi
      done
    fi
  fi
  if [ ${#problems[@]} -gt 0 ]; then
    echo "The drive part cannot run:" >&2
    printf '  - %s\n' "${problems[@]}" >&2
    echo "Set VT_SKIP_DRIVE=1 to run everything else without it." >&2
    return 1
  fi
}

# Runs the calling script again in a mount namespace of its own: the build
# root's mounts then vanish with the run, even a killed one, and two runs
# never see each other's mounts.
enter_private_mounts() {
  if [ "${VT_DRIVE_NAMESPACE:-}" != 1 ]; then
    export VT_DRIVE_NAMESPACE=1
    exec unshare --mount --propagation private bash "$@"
  fi
}

# Takes the cache's lock for the rest of the run (child scripts share it).
hold_drive_cache() {
  mkdir -p "$DRIVE_CACHE" "$WORK"
  if [ "${VT_DRIVE_CACHE_HELD:-}" = 1 ]; then return; fi
  exec {cache_lock}> "$DRIVE_CACHE/lock"
  if ! flock -n "$cache_lock"; then
    echo "== Waiting for another run to release $DRIVE_CACHE (at most $((LOCK_WAIT_SECONDS / 60)) minutes)"
    flock -w "$LOCK_WAIT_SECONDS" "$cache_lock" || fail "Another run held $DRIVE_CACHE for over $((LOCK_WAIT_SECONDS / 60)) minutes"
  fi
  export VT_DRIVE_CACHE_HELD=1
  cache_lock_taken_here=1
}

# Removes leftovers of interrupted runs and the oldest entries of each kind
# beyond the last few, when the run that took the lock ends. Never an entry
# with anything mounted in it.
prune_drive_cache() {
  if [ "${cache_lock_taken_here:-0}" != 1 ]; then return; fi
  local kind entry
  for entry in "$DRIVE_CACHE"/*.tmp; do
    [ -e "$entry" ] || continue
    findmnt -rn -o TARGET | grep -q "^$entry" && continue
    rm -rf "$entry"
  done
  for kind in root poco-amd64 poco-i386 bare-amd64 bare-i386; do
    { ls -1dt "$DRIVE_CACHE/$kind-"*/.vt-used 2> /dev/null || true; } | tail -n +$((KEEP_ENTRIES + 1)) \
    | while read -r used; do
      entry="$(dirname "$used")"
      findmnt -rn -o TARGET | grep -q "^$entry" && continue
      echo "== Removing the old cache entry $entry"
      rm -rf "$entry"
    done
  done
}

# --- The build root -----------------------------------------------------------

# Mounts what a command in the root needs: /proc, the clone's work folder as
# /work and the compiler cache as /ccache.
mount_root() {
  local root="$1"
  mountpoint -q "$root/proc" || mount -t proc proc "$root/proc"
  if [ -d "$root/work" ] && ! mountpoint -q "$root/work"; then
    mount --bind "$WORK" "$root/work"
  fi
  if [ -d "$root/ccache" ] && ! mountpoint -q "$root/ccache"; then
    mkdir -p "$BUILD_CACHE/ccache-$SUITE"
    mount --bind "$BUILD_CACHE/ccache-$SUITE" "$root/ccache"
  fi
}

# Runs a bash command inside a root, with a clean environment.
in_root_at() {
  local root="$1"
  mount_root "$root"
  nice chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive CCACHE_DIR=/ccache CCACHE_MAXSIZE=3G \
    /bin/bash -euo pipefail -c "$2"
}

in_root() {
  in_root_at "$BUILD_ROOT" "$1"
}

# A Debian 11 root with the compilers and both architectures' libraries,
# made at the given path.
make_build_root() {
  local root="$1"
  debootstrap --variant=minbase --arch=amd64 "$SUITE" "$root" "$DEBIAN_MIRROR" \
    > "$DRIVE_WORK/debootstrap.log" 2>&1 || { tail -20 "$DRIVE_WORK/debootstrap.log"; return 1; }
  # Debian 11's libfltk1.3-dev cannot be installed for two architectures at
  # once: the i386 static libraries are unpacked from its package beside the
  # amd64 one (the headers are the same).
  local wanted="${ROOT_TOOLS[*]} ${TARGET_LIBRARIES[*]}"
  for library in "${TARGET_LIBRARIES[@]}"; do
    if [ "$library" != libfltk1.3-dev ]; then wanted+=" $library:i386"; fi
  done
  in_root_at "$root" "dpkg --add-architecture i386 && apt-get update -q && apt-get install -y -q --no-install-recommends $wanted
    mkdir -p /tmp/fltk-i386 && cd /tmp/fltk-i386 && apt-get download libfltk1.3-dev:i386
    dpkg -x libfltk1.3-dev_*_i386.deb unpacked && cp unpacked/usr/lib/i386-linux-gnu/*.a /usr/lib/i386-linux-gnu/
    cd / && rm -rf /tmp/fltk-i386 && apt-get clean" \
    > "$DRIVE_WORK/root-packages.log" 2>&1 || { tail -30 "$DRIVE_WORK/root-packages.log"; return 1; }
  mkdir -p "$root/work" "$root/ccache"
  umount "$root/proc"
}

ensure_build_root() {
  BUILD_ROOT="$(root_entry)"
  if [ ! -d "$BUILD_ROOT" ]; then
    echo "== Making the Debian 11 build root in $BUILD_ROOT (debootstrap, a few minutes)"
    rm -rf "$BUILD_ROOT.tmp"
    make_build_root "$BUILD_ROOT.tmp"
    publish_entry "$BUILD_ROOT.tmp" "$BUILD_ROOT"
  fi
  touch_entry "$BUILD_ROOT"
}

# The toolchain argument of CMake for an architecture.
toolchain_for() {
  case "$1" in
    amd64) echo "" ;;
    i386) echo "-DCMAKE_TOOLCHAIN_FILE=/work/i686-linux-gnu.cmake" ;;
    *) echo "unknown architecture $1" >&2; return 1 ;;
  esac
}

# --- POCO --------------------------------------------------------------------

# Debian 12's POCO source package, of the version the normal build uses,
# fetched with a private sources list and unpacked (with Debian's patches) in
# the work folder as /work/poco-src.
fetch_poco_source() {
  if [ -f "$WORK/poco-src/CMakeLists.txt" ]; then return; fi
  local version
  version="$(poco_version)"
  echo "== Fetching Debian's POCO source package $version"
  local apt_dir="$DRIVE_WORK/apt-source"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$WORK/poco-download"
  echo "deb-src $DEBIAN_MIRROR bookworm main" > "$apt_dir/sources.list"
  echo "deb-src $DEBIAN_MIRROR bookworm-updates main" >> "$apt_dir/sources.list"
  local apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/none"
                     -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -q)
  apt-get "${apt_options[@]}" update > "$DRIVE_WORK/poco-source.log" 2>&1
  (cd "$WORK/poco-download" && apt-get "${apt_options[@]}" source --download-only "poco=$version") \
    >> "$DRIVE_WORK/poco-source.log" 2>&1 || { tail -20 "$DRIVE_WORK/poco-source.log"; return 1; }
  in_root "cd /work/poco-download && rm -rf /work/poco-src.tmp && dpkg-source -x poco_*.dsc /work/poco-src.tmp \
           && mv /work/poco-src.tmp /work/poco-src" >> "$DRIVE_WORK/poco-source.log" 2>&1
}

# POCO built static for an architecture, with its bundled expat, pcre and
# zlib, installed in the work folder as /work/poco-<arch>. The build folder
# is kept: an interrupted build goes on where it stopped.
build_poco() {
  local arch="$1" modules=""
  local module
  for module in "${POCO_MODULES_ON[@]}"; do modules+=" -DENABLE_$module=ON"; done
  for module in "${POCO_MODULES_OFF[@]}"; do modules+=" -DENABLE_$module=OFF"; done
  in_root "rm -rf /work/poco-$arch
    cmake -S /work/poco-src -B /work/poco-build-$arch $(toolchain_for "$arch") -DCMAKE_BUILD_TYPE=Release \
      -DBUILD_SHARED_LIBS=OFF -DPOCO_UNBUNDLED=OFF -DOPENSSL_USE_STATIC_LIBS=ON $modules \
      -DCMAKE_INSTALL_PREFIX=/work/poco-$arch
    cmake --build /work/poco-build-$arch -j$JOBS
    cmake --install /work/poco-build-$arch
    " > "$DRIVE_WORK/poco-$arch.log" 2>&1 || { tail -30 "$DRIVE_WORK/poco-$arch.log"; return 1; }
}

# /work/poco-<arch>: from the cache, or built and then kept there.
ensure_poco() {
  local arch="$1" entry
  entry="$(poco_entry "$arch")"
  cp cmake/i686-linux-gnu.cmake "$WORK/i686-linux-gnu.cmake"
  if [ ! -d "$entry" ]; then
    echo "== Building POCO $(poco_version) static for $arch (several minutes)"
    fetch_poco_source
    build_poco "$arch"
    rm -rf "$entry.tmp"
    cp -a "$WORK/poco-$arch" "$entry.tmp"
    publish_entry "$entry.tmp" "$entry"
  fi
  touch_entry "$entry"
  rm -rf "$WORK/poco-$arch"
  cp -a "$entry" "$WORK/poco-$arch"
}

# --- The bare roots -----------------------------------------------------------

# A bare root for an architecture, from Debian 11 packages unpacked with
# dpkg -x, made at the given path.
make_bare_root() {
  local arch="$1" bare="$2"
  in_root "rm -rf /work/bare-debs-$arch && mkdir -p /work/bare-debs-$arch && cd /work/bare-debs-$arch \
           && apt-get download -q ${BARE_PACKAGES[*]/%/:$arch} ${BARE_COMMON_PACKAGES[*]}" \
    > "$DRIVE_WORK/bare-$arch.log" 2>&1 || { tail -20 "$DRIVE_WORK/bare-$arch.log"; return 1; }
  mkdir -p "$bare"
  local deb
  for deb in "$WORK/bare-debs-$arch"/*.deb; do dpkg -x "$deb" "$bare"; done
  ln -sf dash "$bare/bin/sh"
  mkdir -p "$bare/tmp" "$bare/var/cache/fontconfig"
  chmod 1777 "$bare/tmp"
}

# build-drive/bare-<arch>: a fresh copy of the cached bare root, which the
# drive tests may change.
ensure_bare_root() {
  local arch="$1" entry
  entry="$(bare_entry "$arch")"
  if [ ! -d "$entry" ]; then
    echo "== Making the bare $arch root"
    rm -rf "$entry.tmp"
    make_bare_root "$arch" "$entry.tmp"
    publish_entry "$entry.tmp" "$entry"
  fi
  touch_entry "$entry"
  rm -rf "$DRIVE_WORK/bare-$arch"
  cp -a "$entry" "$DRIVE_WORK/bare-$arch"
}

# --- The project's sources ------------------------------------------------------

# Copies the project's sources into the work folder as /work/vt-src (times
# kept, so an unchanged file is not compiled again).
sync_sources() {
  rm -rf "$WORK/vt-src"
  mkdir -p "$WORK/vt-src"
  # The README too: a test keeps its tables whole.
  cp -a CMakeLists.txt README.md cmake src resources tests demo bench "$WORK/vt-src/"
}

# CMake's options that compile through the root's compiler cache.
COMPILER_CACHE_OPTIONS="-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
