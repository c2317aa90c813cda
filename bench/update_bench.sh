#!/bin/bash
# Times the engine's whole update of a drive against standard tools doing the
# same steps, and checks the engine's peak resident memory.
#
#   bench/update_bench.sh <build directory> [package size in MB ...]   (default: 512 64)
#
# For each size it builds a package (one incompressible file plus 2,000 small
# files) with vtpackage, serves it with vt_test_server on 127.0.0.1, and runs
#   (a) update_bench: the engine's check and run on a drive holding older files;
#   (b) curl, md5sum, unzip, md5sum of every file, cp of the replaced files, mv
#       on an identical drive.
# It prints both times, the ratio a/b and the engine's peak RSS.
# Targets: ratio <= 1.25; peak RSS <= 32 MB and not growing with the package.
set -euo pipefail

BUILD=$(cd "${1:?usage: update_bench.sh <build directory> [size MB ...]}" && pwd)
shift
if [ $# -gt 0 ]; then SIZES=("$@"); else SIZES=(512 64); fi

VTPACKAGE=$BUILD/src/vtpackage
SERVER=$BUILD/tests/vt_test_server
ENGINE=$BUILD/bench/update_bench
for tool in "$VTPACKAGE" "$SERVER" "$ENGINE"; do
    [ -x "$tool" ] || { echo "missing $tool (build vtpackage, vt_test_server and update_bench)" >&2; exit 2; }
done

SMALL_FILES=2000
SMALL_SIZE=4096
PACKAGE=game.zip
WORK=$(mktemp -d)
SERVER_PID=
cleanup() {
    [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

now() { date +%s.%N; }
seconds_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

make_content() {  # folder, size in MB
    local folder=$1 big=$(( $2 * 1024 * 1024 - SMALL_FILES * SMALL_SIZE ))
    mkdir -p "$folder"
    head -c "$big" /dev/urandom > "$folder/big.bin"
    head -c $(( SMALL_FILES * SMALL_SIZE )) /dev/urandom | split -b $SMALL_SIZE -a 4 -d - "$folder/small"
}

make_old_drive() {  # drive folder, content folder
    mkdir -p "$1/game"
    (cd "$2" && for f in small*; do printf 'old %s\n' "$f" > "$1/game/$f"; done)
    head -c 1048576 /dev/urandom > "$1/game/big.bin"
}

# (b): the same steps as the engine, done with standard tools.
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
    mv -f "$tmp/unpack"/* "$drive/game/"
    rm -rf "$drive/.tmp"
}

declare -A RSS
FAILED=0
for size in "${SIZES[@]}"; do
    run=$WORK/$size
    mkdir -p "$run/pkg"
    echo "== package of $size MB: building"
    make_content "$run/content" "$size"
    "$VTPACKAGE" "$run/content" "$run/pkg/$PACKAGE" --check-file big.bin --target-dir game > "$run/pkg/vtupdate.info"
    PACKAGE_MD5=$(md5sum "$run/pkg/$PACKAGE" | cut -d' ' -f1)
    make_old_drive "$run/drive_a" "$run/content"
    cp -a "$run/drive_a" "$run/drive_b"

    "$SERVER" --root "$run/pkg" > "$run/server.out" &
    SERVER_PID=$!
    for _ in $(seq 100); do grep -q '^authority' "$run/server.out" 2>/dev/null && break; sleep 0.1; done
    ADDRESS=$(awk '/^address/ { print $2 }' "$run/server.out")
    AUTHORITY=$(awk '/^authority/ { print $2 }' "$run/server.out")

    start=$(now)
    SSL_CERT_FILE=$AUTHORITY "$ENGINE" "$run/drive_a" "$ADDRESS" > "$run/engine.out"
    engine_seconds=$(seconds_between "$start" "$(now)")
    RSS[$size]=$(awk '/^peak_rss_kb/ { print $2 }' "$run/engine.out")

    start=$(now)
    tools_update "$run/drive_b"
    tools_seconds=$(seconds_between "$start" "$(now)")

    kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true; SERVER_PID=

    if ! diff -r "$run/drive_a/game" "$run/drive_b/game" > /dev/null; then
        echo "the two drives differ after the update" >&2; FAILED=1
    fi
    ratio=$(awk -v a="$engine_seconds" -v b="$tools_seconds" 'BEGIN { printf "%.2f", a / b }')
    echo "   engine (a): ${engine_seconds} s   standard tools (b): ${tools_seconds} s   ratio a/b: $ratio (target <= 1.25)"
    echo "   engine peak RSS: $(( RSS[$size] / 1024 )) MB (${RSS[$size]} kB; target <= 32 MB)"
    awk -v r="$ratio" 'BEGIN { exit !(r <= 1.25) }' || { echo "   ratio target missed"; FAILED=1; }
    [ "${RSS[$size]}" -le $(( 32 * 1024 )) ] || { echo "   memory target missed"; FAILED=1; }
    rm -rf "$run"
done

if [ ${#SIZES[@]} -gt 1 ]; then
    min=${RSS[${SIZES[0]}]}; max=$min
    for size in "${SIZES[@]}"; do
        (( RSS[$size] < min )) && min=${RSS[$size]}
        (( RSS[$size] > max )) && max=${RSS[$size]}
    done
    echo "== peak RSS over sizes ${SIZES[*]} MB: ${min}..${max} kB (growth $(( max - min )) kB; allowed 2048 kB)"
    (( max - min <= 2048 )) || { echo "   peak RSS grows with the package"; FAILED=1; }
fi
exit $FAILED
