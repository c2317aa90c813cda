# Shared by the test command and the drive build: where the builds keep what
# outlives a clone. VT_BUILD_CACHE names it; by default a machine-wide folder,
# or the user's own cache folder for a user who cannot write there.
#   ccache/          the compiler cache of this machine's builds
#   ccache-bullseye/ the compiler cache of the drive builds (their own compiler)
#   drive/           the drive build's root, libraries and bare roots

if [ -n "${VT_BUILD_CACHE:-}" ]; then
  BUILD_CACHE="$VT_BUILD_CACHE"
elif mkdir -p /var/cache/vantorel-build 2> /dev/null && [ -w /var/cache/vantorel-build ]; then
  BUILD_CACHE=/var/cache/vantorel-build
else
  BUILD_CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/vantorel-build"
fi

# Sets COMPILER_CACHE to CMake's options that compile through ccache, with
# the cache shared by every clone: paths inside the clone are hashed relative
# to it, and the build folder's own path is left out of the hash, so a second
# clone compiles nothing that the first one compiled. Empty without ccache.
use_compiler_cache() {
  COMPILER_CACHE=()
  if ! command -v ccache > /dev/null; then return; fi
  export CCACHE_DIR="$BUILD_CACHE/ccache" CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=6G
  mkdir -p "$CCACHE_DIR"
  COMPILER_CACHE=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
}
