#!/bin/bash
# Times the engine's whole update of a drive (update_bench: check, download,
# verify, unpack, back up, move) against standard tools doing the same steps
# on the same local HTTPS server, in paired rounds, and reports medians, the
# CPU ratio (user + sys) and the engine's peak RSS.
#
#   bench/update_bench.sh <build directory> big|tiny [rounds]   (default 5 rounds)
#
#   big:  a 512 MB package: one 400 MB file and 2,000 files of 56 KiB (stored).
#         Targets: wall ratio <= 0.6, cpu ratio <= 0.65, peak RSS <= 24 MiB.
#   tiny: 100,000 files of 100 bytes. Targets: wall and cpu ratio <= 1.0,
#         peak RSS <= 32 MiB, also with TINY_NAME_BYTES=64 (each file's path
#         in the package 64 bytes long; default 9).
# The reference is curl, md5sum, unzip, md5sum of every file, cp of the
# replaced files and mv.
set -euo pipefail

BUILD=$(cd "${1:?usage: update_bench.sh <build directory> big|tiny [rounds]}" && pwd)
KIND=${2:?usage: update_bench.sh <build directory> big|tiny [rounds]}
ROUNDS=${3:-5}
source "$(dirname "$0")/lib.sh"
require_tools "$VTPACKAGE" "$SERVER" "$ENGINE" "$GNU_TIME"

PACKAGE=game.zip

make_old_drive() {  # drive folder, content folder
    mkdir -p "$1/game"
    (cd "$2" && find . -type d -printf '%P\n' | (cd "$1/game" && xargs -r mkdir -p))
    (cd "$2" && find . -type f -printf '%P\n') | while read -r f; do printf 'old %s\n' "$f" > "$1/game/$f"; done
}

# The reference: the engine's steps done with standard tools.
tools_update() {  # drive folder
    local drive=$1 tmp=$1/.tmp/package
    mkdir -p "$tmp/backup"
    curl -sSf --cacert "$AUTHORITY" -o "$tmp/reply.xml" "$ADDRESS/api"
    curl -sSf --cacert "$AUTHORITY" -o "$tmp/vtupdate.info" "$ADDRESS/sw/00-updates/vtupdate.info"
    curl -sSf --cacert "$AUTHORITY" -o "$tmp/vtupdate.info" "$ADDRESS/sw/00-updates/vtupdate.info"
    curl -sSf --cacert "$AUTHORITY" -o "$tmp/$PACKAGE" "$ADDRESS/sw/00-updates/$PACKAGE"
    echo "$PACKAGE_MD5  $tmp/$PACKAGE" | md5sum -c --quiet
    unzip -q "$tmp/$PACKAGE" -d "$tmp/unpack"
    (
        cd "$tmp/unpack"
        find . -name '*.MD5' -print0 | xargs -0 awk '{ n = FILENAME; sub(/\.MD5$/, "", n); print $1 "  " n }' > ../sums
        md5sum -c --quiet ../sums
        find . -name '*.MD5' -delete
        find . -type f -printf '%P\n' | sort > ../new
    )
    (cd "$drive/game" && find . -type f -printf '%P\n' | sort > "$tmp/old")
    comm -12 "$tmp/new" "$tmp/old" | tr '\n' '\0' > "$tmp/replaced"
    (cd "$drive/game" && xargs -0 cp --parents -t "$tmp/backup" < "$tmp/replaced")
    cp -rlf "$tmp/unpack"/. "$drive/game/" && rm -rf "$tmp/unpack"
    rm -rf "$drive/.tmp"
}
export -f tools_update

echo "== building the $KIND package"
make_content "$WORK/content"
mkdir -p "$WORK/pkg"
"$VTPACKAGE" "$WORK/content" "$WORK/pkg/$PACKAGE" --check-file "$CHECK_FILE" --target-dir game > "$WORK/pkg/vtupdate.info"
PACKAGE_MD5=$(md5sum "$WORK/pkg/$PACKAGE" | cut -d' ' -f1)
make_old_drive "$WORK/old" "$WORK/content"
rm -rf "$WORK/content"
start_server "$WORK/pkg"
export ADDRESS AUTHORITY PACKAGE PACKAGE_MD5

prepare() {  # a fresh old drive for the side about to run, out of the cache's way
    rm -rf "$WORK/drive"
    cp -a "$WORK/old" "$WORK/drive"
    sync
}

run_a() { timed "$1" env SSL_CERT_FILE="$AUTHORITY" "$ENGINE" "$WORK/drive" "$ADDRESS" > /dev/null; }
run_b() { timed "$1" bash -c 'tools_update "$1"' tools_update "$WORK/drive"; }
paired_rounds "$ROUNDS"

# Both sides must have made the same drive.
prepare a; SSL_CERT_FILE="$AUTHORITY" "$ENGINE" "$WORK/drive" "$ADDRESS" > /dev/null
mv "$WORK/drive" "$WORK/drive_a"
prepare b; tools_update "$WORK/drive"
diff -r "$WORK/drive_a/game" "$WORK/drive/game" > /dev/null || { echo "the two drives differ after the update" >&2; exit 1; }
rm -rf "$WORK/drive_a"

case $KIND in
    big) report "512 MB package" 0.6 0.65 $(( 24 * 1024 )) ;;
    tiny) report "100,000 tiny files" 1.0 1.0 $(( 32 * 1024 )) ;;
esac
