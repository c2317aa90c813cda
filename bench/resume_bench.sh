#!/bin/bash
# Bytes fetched to bring a drive up to date when the transfer of its package
# dies part-way: for each cut point, the server's reply stalls at that share
# of the package, and a first run (update_bench) is killed once it has taken
# in what arrived (its package file holds all but the last block of less
# than 256 KiB that it gathers in memory), as when a link dies and the player
# gives up; a second run finishes the update.
# Reports the package bytes the server sent over both runs against the
# package's size, and what fetching the package again from its first byte
# would have cost.
#
#   bench/resume_bench.sh <build directory> [package MB]   (default 256)
#
# Target: at most 1.01 x the package's size at every cut point (50%, 90%, 99%).
set -euo pipefail

BUILD=$(cd "${1:?usage: resume_bench.sh <build directory> [package MB]}" && pwd)
PACKAGE_MB=${2:-256}
source "$(dirname "$0")/lib.sh"
require_tools "$VTPACKAGE" "$SERVER" "$ENGINE"

PACKAGE=game.zip
TARGET=1.01

echo "== building a ${PACKAGE_MB} MB package"
mkdir -p "$WORK/content" "$WORK/pkg"
head -c $(( PACKAGE_MB * 1000 * 1000 )) /dev/urandom > "$WORK/content/big.bin"
echo "version 2" > "$WORK/content/check.txt"
"$VTPACKAGE" "$WORK/content" "$WORK/pkg/$PACKAGE" --check-file check.txt --target-dir game > "$WORK/pkg/vtupdate.info"
rm -rf "$WORK/content"
SIZE=$(stat -c %s "$WORK/pkg/$PACKAGE")

ok=0
printf '   %-8s %-16s %-14s %s\n' "cut at" "fetched (bytes)" "x package" "fetched again from byte 0"
for percent in 50 90 99; do
    cut=$(( SIZE * percent / 100 ))
    rm -rf "$WORK/drive"; mkdir -p "$WORK/drive/game"
    start_server "$WORK/pkg" --stall-at "$cut" --count-sent "$PACKAGE"

    SSL_CERT_FILE="$AUTHORITY" "$ENGINE" "$WORK/drive" "$ADDRESS" > /dev/null 2>&1 &
    first=$!
    for _ in $(seq 6000); do grep -q '^stalled' "$WORK/server.out" && break; sleep 0.05; done
    grep -q '^stalled' "$WORK/server.out" || { echo "the transfer never reached $cut bytes" >&2; exit 1; }
    # What was sent before the stall reaches the program through the kernel's buffers.
    for _ in $(seq 6000); do
        kept=$(stat -c %s "$WORK"/drive/.tmp/*/"$PACKAGE" 2>/dev/null || echo 0)
        [ "$kept" -gt $(( cut - 256 * 1024 )) ] && break
        sleep 0.05
    done
    kill -KILL "$first"; wait "$first" 2>/dev/null || true

    SSL_CERT_FILE="$AUTHORITY" "$ENGINE" "$WORK/drive" "$ADDRESS" > "$WORK/second.out" ||
        { echo "the second run did not install the package" >&2; exit 1; }
    cmp -s <(echo "version 2") "$WORK/drive/game/check.txt" || { echo "the drive was not updated" >&2; exit 1; }
    stop_server
    sent=$(awk -v name="$PACKAGE" '$1 == "sent" && $2 == name { print $3 }' "$WORK/server.out")
    ratio=$(awk -v s="$sent" -v n="$SIZE" 'BEGIN { printf "%.4f", s / n }')
    again=$(awk -v c="$cut" -v n="$SIZE" 'BEGIN { printf "%.2f", (c + n) / n }')
    printf '   %-8s %-16s %-14s %s\n' "$percent%" "$sent" "$ratio" "$again x"
    awk -v r="$ratio" -v t="$TARGET" 'BEGIN { exit !(r <= t) }' || { echo "   target missed at $percent%"; ok=1; }
done
echo "   package: $SIZE bytes; target <= $TARGET x at every cut point"
exit $ok
