#!/bin/bash
# Times the engine's whole update of a drive (update_bench: check, download,
# verify, unpack, back up, move) against standard tools doing the same steps
# on the same local HTTPS server, in paired rounds, and reports medians, the
# CPU ratio (user + sys) and the engine's peak RSS.
#
#   bench/update_bench.sh <build directory> big|tiny [rounds]   (default 5 rounds)
#
#   big:  a 512 MB package: one 400 MB file and 2,000 files of 56 KiB (stored).
#         Targets: wall ratio <= 0.5, cpu ratio <= 0.65, peak RSS <= 24 MiB,
#         and wall <= 1.3 x this machine's floor (below).
#   tiny: 100,000 files of 100 bytes. Targets: wall ratio <= 0.5, cpu ratio
#         <= 1.0, peak RSS <= 32 MiB, also with TINY_NAME_BYTES=64 (each
#         file's path in the package 64 bytes long; default 9).
# The reference is curl, md5sum, unzip, md5sum of every file, cp of the
# replaced files and mv. Beside the engine's wall time it reports the time to
# where the bootstrap would start the launcher.
#
# The floor of the big package is what its bytes must cost on this machine
# at the least, each step done by a standard tool on its own: the transfer
# over TLS to nowhere (curl's and the server's CPU), two MD5 passes (the
# package's and the files'), one CRC-32 pass, two writes into the page cache
# (the package file and the unpacked files), spread over the cores the bench
# may use (nproc), plus the flush of those writes; never less than the
# transfer's own wall time. Run it pinned, e.g. taskset -c 0,1.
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

run_a() {
    timed "$1" env SSL_CERT_FILE="$AUTHORITY" "$ENGINE" "$WORK/drive" "$ADDRESS" > "$WORK/engine.out"
    awk '/^launch_seconds/ { print $2 }' "$WORK/engine.out" >> "$WORK/a.launch"
}
run_b() { timed "$1" bash -c 'tools_update "$1"' tools_update "$WORK/drive"; }
paired_rounds "$ROUNDS"

server_cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$SERVER_PID/stat"; }
cpu_of() {  # command...: prints its user + sys seconds
    "$GNU_TIME" -o "$WORK/time.step" -f '%U %S' "$@" > /dev/null || { echo "failed: $*" >&2; exit 1; }
    awk '{ printf "%.3f", $1 + $2 }' "$WORK/time.step"
}
cat > "$WORK/crc32.py" <<'PY'
import sys, zlib
crc = 0
with open(sys.argv[1], 'rb') as f:
    while block := f.read(1 << 20):
        crc = zlib.crc32(block, crc)
PY
# One measurement of the floor, in seconds.
floor_once() {
    local ticks_before ticks_after tick receive_wall start cpu=0 flush_wall
    tick=$(getconf CLK_TCK)
    ticks_before=$(server_cpu_ticks)
    start=$(date +%s.%N)
    cpu=$(cpu_of curl -sSf --cacert "$AUTHORITY" -o /dev/null "$ADDRESS/sw/00-updates/$PACKAGE")
    receive_wall=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { print e - s }')
    ticks_after=$(server_cpu_ticks)
    cpu=$(awk -v c="$cpu" -v t=$(( ticks_after - ticks_before )) -v k="$tick" 'BEGIN { print c + t / k }')
    local package=$WORK/pkg/$PACKAGE
    for step in "md5sum $package" "md5sum $package" "/usr/bin/python3 $WORK/crc32.py $package" \
                "cp $package $WORK/floor.1" "cp $package $WORK/floor.2"; do
        # shellcheck disable=SC2086
        cpu=$(awk -v c="$cpu" -v s="$(cpu_of $step)" 'BEGIN { print c + s }')
    done
    start=$(date +%s.%N)
    sync -f "$WORK/floor.1"
    flush_wall=$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { print e - s }')
    rm -f "$WORK/floor.1" "$WORK/floor.2"
    awk -v c="$cpu" -v n="$(nproc)" -v f="$flush_wall" -v r="$receive_wall" \
        'BEGIN { s = c / n; if (s < r) s = r; printf "%.2f %.2f %.2f\n", s + f, c, f }'
}

# Both sides must have made the same drive.
prepare a; SSL_CERT_FILE="$AUTHORITY" "$ENGINE" "$WORK/drive" "$ADDRESS" > /dev/null
mv "$WORK/drive" "$WORK/drive_a"
prepare b; tools_update "$WORK/drive"
diff -r "$WORK/drive_a/game" "$WORK/drive/game" > /dev/null || { echo "the two drives differ after the update" >&2; exit 1; }
rm -rf "$WORK/drive_a"

ok=0
case $KIND in
    big) report "512 MB package" 0.5 0.65 $(( 24 * 1024 )) || ok=1 ;;
    tiny) report "100,000 tiny files" 0.5 1.0 $(( 32 * 1024 )) || ok=1 ;;
esac
echo "   ours, to the launcher's start: median $(median "$WORK/a.launch" 1) s"
if [ "$KIND" = big ]; then
    : > "$WORK/floor.times"
    for _ in $(seq "$ROUNDS"); do floor_once >> "$WORK/floor.times"; done
    floor=$(median "$WORK/floor.times" 1)
    floor_ratio=$(awk -v a="$(median "$WORK/a.times" 1)" -v f="$floor" 'BEGIN { printf "%.2f", a / f }')
    echo "   floor on $(nproc) cores: median ${floor} s (steps' cpu $(median "$WORK/floor.times" 2) s, flush $(median "$WORK/floor.times" 3) s); ours ${floor_ratio} x the floor (target <= 1.3)"
    awk -v r="$floor_ratio" 'BEGIN { exit !(r <= 1.3) }' || { echo "   floor target missed"; ok=1; }
fi
exit $ok
