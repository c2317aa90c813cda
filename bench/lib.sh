# Shared by the benchmarks: the HTTPS test server, paired A/B rounds under GNU
# time, and their report. Source it; set BUILD first.

WORK=$(mktemp -d)
SERVER_PID=
cleanup() {
    [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

VTPACKAGE=$BUILD/src/vtpackage
SERVER=$BUILD/tests/vt_test_server
ENGINE=$BUILD/bench/update_bench
GNU_TIME=/usr/bin/time

require_tools() {
    for tool in "$@"; do
        [ -x "$tool" ] || { echo "missing $tool: build the project first" >&2; exit 2; }
    done
}

# The content of a package of the kind in KIND (big or tiny), in folder $1,
# with random bytes; sets CHECK_FILE. Smaller figures for a quick trial:
# BIG_FILE_MB, SMALL_FILES, TINY_FOLDERS. TINY_NAME_BYTES makes each tiny
# file's path in the package that long (10 to 255; default 9, "d000/f000").
BIG_FILE_MB=${BIG_FILE_MB:-400}
SMALL_FILES=${SMALL_FILES:-2000}
TINY_FOLDERS=${TINY_FOLDERS:-100}
TINY_NAME_BYTES=${TINY_NAME_BYTES:-9}
make_content() {  # folder
    local folder=$1
    mkdir -p "$folder"
    case $KIND in
        big)
            head -c $(( BIG_FILE_MB * 1000 * 1000 )) /dev/urandom > "$folder/big.bin"
            head -c $(( SMALL_FILES * 56 * 1024 )) /dev/urandom | split -b $(( 56 * 1024 )) -a 4 -d - "$folder/small"
            CHECK_FILE=big.bin ;;
        tiny)
            # "d000/f000" and a filler up to the path length asked for.
            local filler
            filler=$(head -c $(( TINY_NAME_BYTES > 9 ? TINY_NAME_BYTES - 9 : 0 )) /dev/zero | tr '\0' n)
            for d in $(seq -f %03g 0 $(( TINY_FOLDERS - 1 ))); do
                mkdir -p "$folder/d$d"
                head -c $(( 1000 * 100 )) /dev/urandom | split -b 100 -a 3 -d --additional-suffix="$filler" - "$folder/d$d/f"
            done
            CHECK_FILE=d000/f000$filler ;;
        *) echo "unknown kind $KIND (big or tiny)" >&2; exit 2 ;;
    esac
}

# Serves folder $1 on 127.0.0.1, with any further options of the server; sets ADDRESS and AUTHORITY.
start_server() {
    "$SERVER" --root "$1" "${@:2}" > "$WORK/server.out" &
    SERVER_PID=$!
    for _ in $(seq 300); do grep -q '^authority' "$WORK/server.out" 2>/dev/null && break; sleep 0.1; done
    ADDRESS=$(awk '/^address/ { print $2 }' "$WORK/server.out")
    AUTHORITY=$(awk '/^authority/ { print $2 }' "$WORK/server.out")
    [ -n "$AUTHORITY" ] || { echo "the test server did not start" >&2; exit 2; }
}

stop_server() {
    kill "$SERVER_PID" 2>/dev/null; wait "$SERVER_PID" 2>/dev/null || true; SERVER_PID=
}

# Runs a command under GNU time and appends "wall cpu peak_kb written_bytes"
# to file $1. The bytes are what the kernel counted the command (children
# included) as writing to storage: its file data and the file system blocks
# it dirtied, not the journal, which a kernel thread writes.
timed() {
    local out=$1; shift
    "$GNU_TIME" -o "$WORK/time.one" -f '%e %U %S %M %O' "$@" || { echo "failed: $*" >&2; exit 1; }
    awk '{ printf "%s %.2f %s %d\n", $1, $2 + $3, $4, $5 * 512 }' "$WORK/time.one" >> "$out"
}

median() {  # column of file
    awk -v c="$2" '{ print $c }' "$1" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

peak() {  # column of file
    awk -v c="$2" 'BEGIN { m = 0 } $c > m { m = $c } END { print m }' "$1"
}

# paired_rounds N: N alternating rounds (ours first in odd rounds, the
# reference first in even ones). The caller defines prepare (untimed, before
# every side), run_a and run_b (each one timed command: timed "$1" cmd...).
paired_rounds() {
    local rounds=$1
    : > "$WORK/a.times"; : > "$WORK/b.times"
    for round in $(seq "$rounds"); do
        local order="a b"; (( round % 2 == 0 )) && order="b a"
        for side in $order; do
            prepare "$side"
            "run_$side" "$WORK/$side.times"
        done
    done
}

# report label wall_target cpu_target [rss_target_kb]: prints medians and
# ratios and answers whether the targets are met.
report() {
    local label=$1 wall_target=$2 cpu_target=$3 rss_target=${4:-}
    local a_wall a_cpu b_wall b_cpu a_rss wall_ratio cpu_ratio ok=0
    a_wall=$(median "$WORK/a.times" 1); b_wall=$(median "$WORK/b.times" 1)
    a_cpu=$(median "$WORK/a.times" 2); b_cpu=$(median "$WORK/b.times" 2)
    a_rss=$(peak "$WORK/a.times" 3)
    wall_ratio=$(awk -v a="$a_wall" -v b="$b_wall" 'BEGIN { printf "%.2f", a / b }')
    cpu_ratio=$(awk -v a="$a_cpu" -v b="$b_cpu" 'BEGIN { printf "%.2f", a / b }')
    echo "== $label: $(wc -l < "$WORK/a.times") paired rounds"
    echo "   ours:           wall median ${a_wall} s, cpu median ${a_cpu} s, peak RSS ${a_rss} kB"
    echo "   reference:      wall median ${b_wall} s, cpu median ${b_cpu} s"
    echo "   wall ratio ${wall_ratio} (target <= ${wall_target}), cpu ratio ${cpu_ratio} (target <= ${cpu_target})"
    awk -v r="$wall_ratio" -v t="$wall_target" 'BEGIN { exit !(r <= t) }' || { echo "   wall target missed"; ok=1; }
    awk -v r="$cpu_ratio" -v t="$cpu_target" 'BEGIN { exit !(r <= t) }' || { echo "   cpu target missed"; ok=1; }
    if [ -n "$rss_target" ]; then
        echo "   peak RSS target <= ${rss_target} kB"
        [ "$a_rss" -le "$rss_target" ] || { echo "   memory target missed"; ok=1; }
    fi
    return $ok
}
