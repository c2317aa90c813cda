#!/bin/bash
# Bytes the engine's whole update writes to the drive, per byte of the
# package, against another build of the engine (an earlier commit built in a
# folder of its own), in paired rounds on the same local HTTPS server; with
# the wall and CPU times beside them. Every file of the drive's old version
# is replaced by one of the same size, so that a backup that copies them
# writes them all once more.
#
#   bench/bytes_bench.sh <build directory> <reference build directory> big|tiny [rounds]
#
#   big:  the 512 MB package (one 400 MB file, 2,000 files of 56 KiB).
#         Target: ours writes <= 2.05 bytes per byte of the package.
#   tiny: 100,000 files of 100 bytes (reported, no target).
#
# THROTTLE_MBPS=30 puts the drive on a loop device whose writes the kernel
# limits to that many MB/s (root, cgroup v1 blkio throttling; see the
# bench/README.md), and reports each side's wall time against the time the update's
# bytes take to be written twice at that rate. Target (big): <= 1.15 of it.
#
# SIGNING_KEY=<private key file> signs the descriptor (with each package's
# SHA-256), so that an engine built with the public key installs it: the
# cost of the signed route is that engine against one built without a key.
set -euo pipefail

USAGE="usage: bytes_bench.sh <build directory> <reference build directory> big|tiny [rounds]"
BUILD=$(cd "${1:?$USAGE}" && pwd)
REFERENCE_BUILD=$(cd "${2:?$USAGE}" && pwd)
KIND=${3:?$USAGE}
ROUNDS=${4:-5}
THROTTLE_MBPS=${THROTTLE_MBPS:-}
source "$(dirname "$0")/lib.sh"
REFERENCE_ENGINE=$REFERENCE_BUILD/bench/update_bench
require_tools "$VTPACKAGE" "$SERVER" "$ENGINE" "$REFERENCE_ENGINE" "$GNU_TIME"

PACKAGE=game.zip
DRIVE=$WORK/drive

# --- The throttled drive ------------------------------------------------------

THROTTLE_FILE=/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device
LOOP_DEVICE=
LOOP_NUMBERS=

# The limit on the loop device's writes, in bytes per second; 0 lifts it.
set_throttle() {
    echo "$LOOP_NUMBERS $1" > "$THROTTLE_FILE"
}

detach_drive() {
    [ -n "$LOOP_DEVICE" ] || return 0
    set_throttle 0 2> /dev/null || true
    umount "$WORK/mnt" 2> /dev/null || true
    losetup -d "$LOOP_DEVICE" 2> /dev/null || true
    LOOP_DEVICE=
}
trap 'detach_drive; cleanup' EXIT

# An ext4 file system on a loop device of its own, mounted at $WORK/mnt.
attach_drive() {
    [ "$(id -u)" = 0 ] || { echo "THROTTLE_MBPS needs root (a loop device and its write limit)" >&2; exit 2; }
    [ -w "$THROTTLE_FILE" ] || { echo "no cgroup v1 blkio write throttling here ($THROTTLE_FILE)" >&2; exit 2; }
    truncate -s 3G "$WORK/drive.img"
    mkfs.ext4 -q -F "$WORK/drive.img"
    # Direct I/O: the loop device writes straight to its file, so that what
    # it is held to is the drive's rate, not that of a second page cache.
    LOOP_DEVICE=$(losetup -f --show --direct-io=on "$WORK/drive.img")
    LOOP_NUMBERS=$(lsblk -dno MAJ:MIN "$LOOP_DEVICE" | tr -d ' ')
    mkdir -p "$WORK/mnt"
    mount "$LOOP_DEVICE" "$WORK/mnt"
    DRIVE=$WORK/mnt/drive
}

# --- The package and the old drive --------------------------------------------

echo "== building the $KIND package"
make_content "$WORK/content"
mkdir -p "$WORK/pkg"
"$VTPACKAGE" "$WORK/content" "$WORK/pkg/$PACKAGE" --check-file "$CHECK_FILE" --target-dir game > "$WORK/pkg/vtupdate.info"
# SIGNING_KEY (a private key file) signs the descriptor, for an engine built
# with its public key; an engine built without a key ignores the signature.
if [ -n "${SIGNING_KEY:-}" ]; then "$VTPACKAGE" sign "$SIGNING_KEY" "$WORK/pkg/vtupdate.info" > /dev/null; fi
PACKAGE_BYTES=$(stat -c %s "$WORK/pkg/$PACKAGE")
NEW_CHECK_MD5=$(md5sum < "$WORK/content/$CHECK_FILE")
rm -rf "$WORK/content"
# The old version: the same names and sizes, other bytes.
make_content "$WORK/old/game"
start_server "$WORK/pkg"
if [ -n "$THROTTLE_MBPS" ]; then attach_drive; fi

prepare() {  # a fresh old drive for the side about to run, on the drive and out of the cache's way
    [ -z "$LOOP_DEVICE" ] || set_throttle 0
    rm -rf "$DRIVE"
    cp -a "$WORK/old" "$DRIVE"
    sync
    [ -z "$LOOP_DEVICE" ] || set_throttle $(( THROTTLE_MBPS * 1000 * 1000 ))
}

# One side's update; it must leave the new version on the drive.
update_with() {  # times file, engine
    timed "$1" env SSL_CERT_FILE="$AUTHORITY" "$2" "$DRIVE" "$ADDRESS" > /dev/null
    [ "$(md5sum < "$DRIVE/game/$CHECK_FILE")" = "$NEW_CHECK_MD5" ] || { echo "the update did not arrive" >&2; exit 1; }
}
run_a() { update_with "$1" "$ENGINE"; }
run_b() { update_with "$1" "$REFERENCE_ENGINE"; }
paired_rounds "$ROUNDS"

# --- The report -----------------------------------------------------------------

per_byte() {  # written bytes
    awk -v w="$1" -v p="$PACKAGE_BYTES" 'BEGIN { printf "%.3f", w / p }'
}

a_wall=$(median "$WORK/a.times" 1); b_wall=$(median "$WORK/b.times" 1)
a_cpu=$(median "$WORK/a.times" 2); b_cpu=$(median "$WORK/b.times" 2)
a_written=$(median "$WORK/a.times" 4); b_written=$(median "$WORK/b.times" 4)
a_per_byte=$(per_byte "$a_written"); b_per_byte=$(per_byte "$b_written")
drive_kind="a local disk"
[ -z "$THROTTLE_MBPS" ] || drive_kind="a loop device held to $THROTTLE_MBPS MB/s"
echo "== $KIND package of $PACKAGE_BYTES bytes, on $drive_kind: $(wc -l < "$WORK/a.times") paired rounds"
echo "   ours:      written median $a_written bytes ($a_per_byte per byte of the package), wall median ${a_wall} s, cpu median ${a_cpu} s"
echo "   reference: written median $b_written bytes ($b_per_byte per byte of the package), wall median ${b_wall} s, cpu median ${b_cpu} s"
echo "   per-round written bytes, ours: $(awk '{ printf "%s ", $4 }' "$WORK/a.times")"
echo "   per-round written bytes, reference: $(awk '{ printf "%s ", $4 }' "$WORK/b.times")"
echo "   ratios ours/reference: written $(awk -v a="$a_written" -v b="$b_written" 'BEGIN { printf "%.2f", a / b }'), wall $(awk -v a="$a_wall" -v b="$b_wall" 'BEGIN { printf "%.2f", a / b }'), cpu $(awk -v a="$a_cpu" -v b="$b_cpu" 'BEGIN { printf "%.2f", a / b }')"
ok=0
if [ "$KIND" = big ]; then
    echo "   target: <= 2.05 bytes written per byte of the package"
    awk -v r="$a_per_byte" 'BEGIN { exit !(r <= 2.05) }' || { echo "   written bytes target missed"; ok=1; }
fi
if [ -n "$THROTTLE_MBPS" ]; then
    floor=$(awk -v p="$PACKAGE_BYTES" -v r="$THROTTLE_MBPS" 'BEGIN { printf "%.1f", 2 * p / (r * 1000 * 1000) }')
    echo "   writing the package's bytes twice at $THROTTLE_MBPS MB/s takes $floor s:" \
         "ours $(awk -v w="$a_wall" -v f="$floor" 'BEGIN { printf "%.2f", w / f }') of it," \
         "reference $(awk -v w="$b_wall" -v f="$floor" 'BEGIN { printf "%.2f", w / f }')"
    echo "   per-round wall, ours: $(awk '{ printf "%s ", $1 }' "$WORK/a.times"); reference: $(awk '{ printf "%s ", $1 }' "$WORK/b.times")"
    if [ "$KIND" = big ]; then
        echo "   target: ours <= 1.15 of it"
        awk -v w="$a_wall" -v f="$floor" 'BEGIN { exit !(w <= 1.15 * f) }' || { echo "   throttled wall target missed"; ok=1; }
    fi
fi
exit $ok
