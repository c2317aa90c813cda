#!/bin/bash
# The update of a package of which a few files changed, from nginx on
# 127.0.0.1 over a link held to LINK_KBPS: the engine fetching the changed
# files alone (the drive keeps the list of what it installed) against the
# same engine fetching the whole package (the drive's list removed, as on a
# drive that never kept one), in paired rounds. Reports each side's wall
# time, the bytes nginx sent and the bytes written to the drive.
#
#   bench/changed_bench.sh <build directory> [rounds]   (default 3 rounds)
#
# The package: FILES files (default 1,000) making PACKAGE_MB (default 500)
# of random, stored bytes; CHANGED files (default 3) of them, CHANGED_MB
# (default 10) in all, change between the two releases, and the check file.
# The link: nginx's limit_rate on every reply, LINK_KBPS kilobytes a second
# (default 2048, 2 MB/s); with one package request at a time that is the
# link's rate. Targets: bytes sent <= the changed files + 1% of the package;
# wall <= 0.1 of the whole package's; bytes written <= 2.05 x the changed
# files. With CHANGED=0 only the check file changes: the target is bytes
# sent <= 1% of the package. A round of the whole package takes
# PACKAGE_MB / (LINK_KBPS / 1024) seconds: about 4 minutes at the defaults.
set -euo pipefail

BUILD=$(cd "${1:?usage: changed_bench.sh <build directory> [rounds]}" && pwd)
ROUNDS=${2:-3}
KIND=changed
source "$(dirname "$0")/lib.sh"
require_tools "$VTPACKAGE" "$ENGINE" "$GNU_TIME" /usr/sbin/nginx

FILES=${FILES:-1000}
PACKAGE_MB=${PACKAGE_MB:-500}
CHANGED=${CHANGED:-3}
CHANGED_MB=${CHANGED_MB:-10}
LINK_KBPS=${LINK_KBPS:-2048}
NGINX_PID=
stop_nginx() { [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2> /dev/null && wait "$NGINX_PID" 2> /dev/null; NGINX_PID=; }
trap 'stop_nginx; cleanup' EXIT

# --- A test authority and nginx ------------------------------------------------

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-authority \
    -keyout "$WORK/ca.key" -out "$WORK/ca.pem" 2> /dev/null
openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout "$WORK/server.key" -out "$WORK/server.csr" 2> /dev/null
openssl x509 -req -in "$WORK/server.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" -CAcreateserial -days 2 \
    -extfile <(printf 'subjectAltName=IP:127.0.0.1\n') -out "$WORK/server.pem" 2> /dev/null
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
ADDRESS=https://127.0.0.1:$PORT
mkdir -p "$WORK/nginx/temp" "$WORK/tree"
# nginx serving the tree, its replies held to $1 kilobytes a second (0: not held).
start_nginx() {
    cat > "$WORK/nginx/nginx.conf" <<EOF
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 64; }
http {
    log_format sent '\$request \$status \$body_bytes_sent';
    access_log $WORK/nginx/access.log sent;
    client_body_temp_path $WORK/nginx/temp/body;
    proxy_temp_path $WORK/nginx/temp/proxy;
    fastcgi_temp_path $WORK/nginx/temp/fastcgi;
    uwsgi_temp_path $WORK/nginx/temp/uwsgi;
    scgi_temp_path $WORK/nginx/temp/scgi;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$PORT ssl;
        ssl_certificate $WORK/server.pem;
        ssl_certificate_key $WORK/server.key;
        root $WORK/tree;
        limit_rate ${1}k;
        location = /api { default_type application/xml; }
    }
}
EOF
    /usr/sbin/nginx -e "$WORK/nginx/error.log" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -g 'daemon off; master_process off;' &
    NGINX_PID=$!
    for _ in $(seq 100); do curl -s --cacert "$WORK/ca.pem" -o /dev/null "$ADDRESS/" && return; sleep 0.1; done
    echo "nginx did not start" >&2; exit 2
}

# --- The two releases ------------------------------------------------------------

(( CHANGED > 0 )) || CHANGED_MB=0
echo "== two releases of a package of $FILES files, $PACKAGE_MB MB, $CHANGED of them ($CHANGED_MB MB) changed"
FILE_BYTES=$(( PACKAGE_MB * 1000 * 1000 / FILES ))
CHANGED_BYTES=$(( CHANGED > 0 ? CHANGED_MB * 1000 * 1000 / CHANGED : 0 ))
mkdir -p "$WORK/release/game/data"
printf 'package game.zip\nfolder game\ncheck-file version.txt\ntarget-dir game\n' > "$WORK/release/release.txt"
head -c $(( FILE_BYTES * FILES )) /dev/urandom | split -b "$FILE_BYTES" -a 4 -d - "$WORK/release/game/data/f"
echo 1 > "$WORK/release/game/version.txt"
"$VTPACKAGE" publish "$WORK/release/release.txt" "$WORK/tree" --server "$ADDRESS" > /dev/null
# The drive at release 1, installed by the engine (on a link not held), so
# that it keeps its list.
start_nginx 0
mkdir -p "$WORK/old"
SSL_CERT_FILE="$WORK/ca.pem" "$ENGINE" "$WORK/old" "$ADDRESS" > /dev/null
stop_nginx
[ -n "$(ls "$WORK/old/.lib/installed/" 2> /dev/null)" ] || { echo "the drive kept no list of what it installed" >&2; exit 1; }
for i in $(seq 0 $(( CHANGED - 1 ))); do
    head -c "$CHANGED_BYTES" /dev/urandom > "$WORK/release/game/data/f$(printf %04d $(( i * FILES / CHANGED )))"
done
echo 2 > "$WORK/release/game/version.txt"
"$VTPACKAGE" publish "$WORK/release/release.txt" "$WORK/tree" --server "$ADDRESS" > /dev/null
PACKAGE_BYTES=$(stat -c %s "$WORK/tree/sw/00-updates/game.zip")
CHANGED_FILE_BYTES=$(( CHANGED * CHANGED_BYTES ))
start_nginx "$LINK_KBPS"

# --- The rounds ------------------------------------------------------------------

sent_since() {  # access log lines already counted: prints the bytes of the rest
    tail -n +$(( $1 + 1 )) "$WORK/nginx/access.log" | awk '{ s += $NF } END { print s + 0 }'
}
prepare() {
    rm -rf "$WORK/drive"
    cp -a "$WORK/old" "$WORK/drive"
    # The whole package: a drive that keeps no list of what it installed.
    [ "$1" = b ] && rm -rf "$WORK/drive/.lib/installed"
    sync
    LOG_LINES=$(wc -l < "$WORK/nginx/access.log")
}
run_side() {  # side, times file
    timed "$2" env SSL_CERT_FILE="$WORK/ca.pem" "$ENGINE" "$WORK/drive" "$ADDRESS" > /dev/null
    sent_since "$LOG_LINES" >> "$WORK/$1.sent"
    cmp -s "$WORK/drive/game/version.txt" "$WORK/release/game/version.txt" || { echo "side $1 did not install release 2" >&2; exit 1; }
}
run_a() { run_side a "$1"; }
run_b() { run_side b "$1"; }
: > "$WORK/a.sent"; : > "$WORK/b.sent"
paired_rounds "$ROUNDS"

a_wall=$(median "$WORK/a.times" 1); b_wall=$(median "$WORK/b.times" 1)
a_written=$(median "$WORK/a.times" 4); b_written=$(median "$WORK/b.times" 4)
a_sent=$(median "$WORK/a.sent" 1); b_sent=$(median "$WORK/b.sent" 1)
sent_bound=$(( CHANGED_FILE_BYTES + PACKAGE_BYTES / 100 ))
echo "== $ROUNDS paired rounds, package $PACKAGE_BYTES bytes, changed files $CHANGED_FILE_BYTES bytes, link ${LINK_KBPS} KB/s"
echo "   changed files alone: wall median ${a_wall} s, sent median ${a_sent} bytes, written median ${a_written} bytes"
echo "   whole package:       wall median ${b_wall} s, sent median ${b_sent} bytes, written median ${b_written} bytes"
ok=0
awk -v s="$a_sent" -v b="$sent_bound" 'BEGIN { exit !(s <= b) }' \
    && echo "   sent ${a_sent} <= ${sent_bound} (the changed files + 1% of the package)" \
    || { echo "   sent target missed: ${a_sent} > ${sent_bound}"; ok=1; }
wall_ratio=$(awk -v a="$a_wall" -v b="$b_wall" 'BEGIN { printf "%.3f", a / b }')
awk -v r="$wall_ratio" 'BEGIN { exit !(r <= 0.1) }' \
    && echo "   wall ratio ${wall_ratio} <= 0.1" || { echo "   wall target missed: ratio ${wall_ratio}"; ok=1; }
if [ "$CHANGED_FILE_BYTES" -gt 0 ]; then
    written_ratio=$(awk -v w="$a_written" -v c="$CHANGED_FILE_BYTES" 'BEGIN { printf "%.2f", w / c }')
    awk -v r="$written_ratio" 'BEGIN { exit !(r <= 2.05) }' \
        && echo "   written ${written_ratio} x the changed files <= 2.05" || { echo "   written target missed: ${written_ratio} x"; ok=1; }
fi
exit $ok
