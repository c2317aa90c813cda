#!/usr/bin/env bash
# Builds the programs that the tests of the program updating itself put on
# drives and into packages (tests/e2e/program-update/): two update keys made
# now with vtpackage, and three builds of vtbootstrap that differ only in
# their keys and their version:
#   p1/vtbootstrap   key old             version 3.1.0
#   p2/vtbootstrap   keys old and new    version 3.2.0
#   p3/vtbootstrap   key new             version 3.3.0
# with keys/old.key, keys/old.pub, keys/new.key, keys/new.pub beside them.
# One build folder is configured again for each program, so only the files
# that hold the key and the version compile again; the rest comes from the
# machine's compiler cache, as in scripts/test.sh. A file "ready" is written
# last.
# Usage: update-test-programs.sh <folder> <vtpackage>
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 <folder> <vtpackage>" >&2
  exit 2
fi
folder="$(realpath -m "$1")"
tool="$(realpath "$2")"
cd "$(dirname "$0")/.."
source scripts/build-cache.sh
use_compiler_cache

rm -rf "$folder/ready" "$folder/keys" "$folder/p1" "$folder/p2" "$folder/p3"
mkdir -p "$folder/keys"
for key in old new; do
  "$tool" keygen "$folder/keys/$key.key" "$folder/keys/$key.pub" > /dev/null
done
old="$(cat "$folder/keys/old.pub")"
new="$(cat "$folder/keys/new.pub")"

# Builds the program with the keys $2 and the version $3 into $folder/$1/.
build_program() {
  local name="$1" keys="$2" version="$3"
  local log="$folder/$name.log"
  echo "== $name: version $version"
  if ! cmake -S . -B "$folder/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_WERROR="${VT_WERROR:-ON}" \
      -DVT_BUILD_TESTS=OFF -DVT_BUILD_DEMO=OFF -DVT_BUILD_BENCH=OFF "${COMPILER_CACHE[@]}" \
      -DVT_UPDATE_PUBLIC_KEY="$keys" -DVT_PROGRAM_VERSION="$version" > "$log" 2>&1 ||
    ! cmake --build "$folder/build" -j"$(nproc)" --target vtbootstrap >> "$log" 2>&1; then
    tail -40 "$log"
    exit 1
  fi
  mkdir -p "$folder/$name"
  cp "$folder/build/src/vtbootstrap" "$folder/$name/vtbootstrap"
}

build_program p1 "$old" 3.1.0
build_program p2 "$old,$new" 3.2.0
build_program p3 "$new" 3.3.0
touch "$folder/ready"
echo "Programs ready in $folder"
