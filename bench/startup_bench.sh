#!/bin/bash
# Times the bootstrap's start-up when nothing is due (guards, the update
# check against a local HTTPS server, the Java probe and the launch) against
# the irreducible work: "java -version" and the two HTTPS requests by curl.
#
#   bench/startup_bench.sh <build directory> [rounds]   (default 9 rounds)
#   CHECK_FILE_MB=400 bench/startup_bench.sh ...        a check file of that size
#
# A real Java runtime answers the probe on both sides. The launched launcher
# is a stand-in that ends at once, so that only the start-up is measured; the
# stand-in passes "-version" on to the real runtime. Needs Xvfb.
# Target: wall ratio <= 1.05.
set -euo pipefail

BUILD=$(cd "${1:?usage: startup_bench.sh <build directory> [rounds]}" && pwd)
ROUNDS=${2:-9}
source "$(dirname "$0")/lib.sh"
PROGRAM=$BUILD/src/vtbootstrap
require_tools "$VTPACKAGE" "$SERVER" "$PROGRAM" "$GNU_TIME"
JAVA=$(readlink -f "$(command -v java)") || { echo "needs a Java runtime" >&2; exit 2; }

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# The display the program opens, as on a player's desktop. A desktop's own
# programs stay connected, so its X server never resets between two runs;
# -noreset keeps that true here (a reset makes the next connection wait).
exec 3< <(Xvfb -displayfd 1 -noreset -screen 0 1280x1024x24 -nolisten tcp 2>/dev/null)
XVFB_PID=$!
read -r display <&3
export DISPLAY=:$display
trap 'kill $XVFB_PID 2>/dev/null; cleanup' EXIT

# A drive whose one package is already installed.
mkdir -p "$WORK/content/game" "$WORK/pkg" "$WORK/drive/.lib" "$WORK/java/bin"
echo "version 2" > "$WORK/content/game/data.txt"
# A large check file costs a full read at every start unless its digest is kept.
if [ -n "${CHECK_FILE_MB:-}" ]; then
    head -c $(( CHECK_FILE_MB * 1000 * 1000 )) /dev/urandom > "$WORK/content/game/data.txt"
fi
"$VTPACKAGE" "$WORK/content/game" "$WORK/pkg/game.zip" --check-file data.txt --target-dir game > "$WORK/pkg/vtupdate.info"
cp -r "$WORK/content/game" "$WORK/drive/"
cp "$PROGRAM" "$WORK/drive/vtbootstrap"
start_server "$WORK/pkg"
cat > "$WORK/drive/.lib/vantorel.properties" <<PROPERTIES
bs_instance_socket = $(free_port)
vt_instance_socket = $(free_port)
update_server = $ADDRESS
PROPERTIES
cat > "$WORK/java/bin/java" <<JAVA
#!/bin/sh
[ "\$1" = -version ] && exec "$JAVA" "\$@"
exit 0
JAVA
chmod +x "$WORK/java/bin/java"

prepare() { :; }
run_a() { timed "$1" env SSL_CERT_FILE="$AUTHORITY" JAVA_HOME="$WORK/java" "$WORK/drive/vtbootstrap" 2> /dev/null; }
irreducible() {
    "$JAVA" -version 2> /dev/null
    curl -sSf --cacert "$AUTHORITY" -o /dev/null "$ADDRESS/api"
    curl -sSf --cacert "$AUTHORITY" -o /dev/null "$ADDRESS/sw/00-updates/vtupdate.info"
}
export -f irreducible
export JAVA AUTHORITY ADDRESS
run_b() { timed "$1" bash -c irreducible; }
paired_rounds "$ROUNDS"
grep -q "Update available" "$WORK/drive/vantorel_log.log" 2>/dev/null && { echo "an update was due" >&2; exit 1; }
report "start-up with nothing due${CHECK_FILE_MB:+, ${CHECK_FILE_MB} MB check file}" 1.05 1.05
