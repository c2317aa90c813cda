# Shared by the scripts that run inside a power-cut guest (in the chroot of the
# host's root; the run's work folder is /tmp/work, with these scripts in
# guest/ and the tools in bin/). env.sh there holds the ports and limits,
# PC_FS names the file system.
set -uo pipefail
source /tmp/work/env.sh

SCENARIO=/tmp/work/scenario
DRIVE=/tmp/drive
JAVA_STARTS=/tmp/java-starts
SERVER_PID=""
export HOME=/tmp/home DISPLAY=:7 LANG=C.UTF-8
mkdir -p "$HOME" "$DRIVE"

say() { echo "guest: $*" >&2; }

# A pause of a tenth of a second without a process: a read that times out
# on a pipe nobody writes to.
mkfifo /tmp/.pause 2> /dev/null
exec 9<> /tmp/.pause
pause() { read -r -t 0.1 -u 9; }

# Waits up to $1 seconds for the command that follows (best a shell
# builtin) to succeed.
wait_for() {
  local limit="$1" start=$SECONDS
  shift
  until "$@"; do
    [ $((SECONDS - start)) -lt "$limit" ] || return 1
    pause
  done
  return 0
}

# The first line of file $1 starts with $2.
starts_with() {
  local line=""
  [ -f "$1" ] && read -r line < "$1"
  [[ "$line" == "$2"* ]]
}

drive_type() {
  case "$PC_FS" in
    fat32) echo vfat ;;
    *) echo "$PC_FS" ;;
  esac
}

# Mounts the drive (a device, or an image through a loop device) as a PC
# mounts a stick: as it is, no repair first.
mount_drive() {
  local source="$1" options=""
  [ -b "$source" ] || options="-o loop"
  mount -t "$(drive_type)" $options "$source" "$DRIVE"
}

# A PC's repair tool for the drive's file system, on an unmounted drive.
repair_drive() {
  case "$PC_FS" in
    fat32) fsck.fat -a "$1" ;;
    exfat) fsck.exfat -y "$1" ;;
    ext4) e2fsck -p "$1" || [ $? -lt 4 ] || e2fsck -y "$1" ;;
  esac
}

start_xvfb() {
  Xvfb "$DISPLAY" -nolisten tcp -screen 0 1280x1024x24 > /tmp/xvfb.log 2>&1 &
  wait_for 120 test -S "/tmp/.X11-unix/X${DISPLAY#:}" || { say "Xvfb did not start"; cat /tmp/xvfb.log; return 1; }
}

# A Java runtime that answers -version and records every other start.
make_java_stub() {
  mkdir -p /tmp/java/bin
  cat > /tmp/java/bin/java <<JAVA
#!/bin/sh
if [ "\$1" = -version ]; then echo 'openjdk version "17.0.99"' >&2; exit 0; fi
echo "\$PWD \$*" >> $JAVA_STARTS
JAVA
  chmod +x /tmp/java/bin/java
  export JAVA_HOME=/tmp/java
}

# Serves the scenario's tree $1 (default server, release 2); further
# arguments go to the server.
start_server() {
  local tree="${1:-server}"
  shift || true
  /tmp/work/bin/vt_test_server --root "$SCENARIO/$tree" --port "$PC_SERVER_PORT" \
    --cert "$SCENARIO/server.pem" --key "$SCENARIO/server.key" "$@" > /tmp/server.out 2>&1 &
  SERVER_PID=$!
  wait_for 120 starts_with /tmp/server.out "address " || { say "server did not start"; cat /tmp/server.out; return 1; }
}

stop_server() {
  [ -n "$SERVER_PID" ] || return 0
  kill "$SERVER_PID" 2> /dev/null
  wait "$SERVER_PID" 2> /dev/null
  SERVER_PID=""
}

# Starts the drive's program until it exits, at most PC_START_LIMIT seconds.
# Output to $1; sets RUN_STATUS (124: it did not end) and JAVA_STARTED (0/1).
# With $2 "server-down" it runs in a network namespace of its own, whose
# loopback has nothing listening: the server as down as a stopped one, without
# the cost of starting it again for every state. (X is reached through its
# socket file, which every namespace sees.) The server's authority is trusted
# for the program alone, as in the demo.
run_program() {
  local output="$1" network=()
  [ "${2:-}" != server-down ] || network=(unshare --net sh -c 'ip link set lo up && exec "$0" "$@"')
  rm -f "$JAVA_STARTS"
  (cd "$DRIVE" && SSL_CERT_FILE="$SCENARIO/ca.pem" "${network[@]}" timeout -k 5 "$PC_START_LIMIT" ./vtbootstrap) \
    > "$output" 2>&1
  RUN_STATUS=$?
  # The launcher is started, not waited for: its record may come after the exit.
  JAVA_STARTED=0
  if [ "$RUN_STATUS" != 124 ] && wait_for 30 test -s "$JAVA_STARTS"; then JAVA_STARTED=1; fi
}

# Compares the mounted drive with the manifests. Prints one word per package
# (v1, v2, mixed, lying, unreadable) and each fixed file that changed; sets
# DRIVE_PROBLEMS to the words of what is wrong (unreadable, lost, lying,
# mixed) and ALL_V2 to 1 when every package is v2. One md5sum for all files:
# every process costs dearly under TCG.
compare_drive() {
  local package path old new actual digest name word
  local -A v1ok v2ok check_v2 unreadable is_check digests
  DRIVE_PROBLEMS=""
  ALL_V2=1
  while IFS=$'\t' read -r package path; do is_check["$package/$path"]=1; done < "$SCENARIO/checkfiles.tsv"
  while read -r digest name; do digests["${name#./}"]="$digest"; done < <(
    cd "$DRIVE" && { cut -f2 "$SCENARIO/manifest.tsv"; cut -f1 "$SCENARIO/fixed.tsv"; } |
      while read -r path; do [ -e "$path" ] && printf '%s\0' "./$path"; done | xargs -0 -r md5sum 2> /dev/null)
  while IFS=$'\t' read -r package path old new; do
    [ -n "${v1ok[$package]+x}" ] || { v1ok[$package]=1; v2ok[$package]=1; }
    if [ -n "${digests[$path]+x}" ]; then actual="${digests[$path]}"
    elif [ -e "$DRIVE/$path" ]; then actual=unreadable; unreadable[$package]=1
    else actual=-
    fi
    [ "$actual" = "$old" ] || v1ok[$package]=0
    [ "$actual" = "$new" ] || v2ok[$package]=0
    if [ -n "${is_check[$package/$path]+x}" ] && [ "$actual" = "$new" ]; then check_v2[$package]=1; fi
  done < "$SCENARIO/manifest.tsv"
  for package in "${!v1ok[@]}"; do
    if [ -n "${unreadable[$package]+x}" ]; then word=unreadable
    elif [ "${v2ok[$package]}" = 1 ]; then word=v2
    elif [ "${v1ok[$package]}" = 1 ]; then word=v1
    elif [ -n "${check_v2[$package]+x}" ]; then word=lying
    else word=mixed
    fi
    echo "$package $word"
    [ "$word" = v2 ] || ALL_V2=0
    case "$word" in v1 | v2) ;; *) DRIVE_PROBLEMS+=" $word" ;; esac
  done
  while IFS=$'\t' read -r path old; do
    if [ "${digests[$path]:-}" != "$old" ]; then
      echo "changed $path"
      DRIVE_PROBLEMS+=" lost"
    fi
  done < "$SCENARIO/fixed.tsv"
}

# Every file of the mounted drive with its size and digest.
list_drive() {
  (cd "$DRIVE" && find . -type f -print0 | sort -z | xargs -0 -r md5sum 2>&1
   echo "--"; find . -printf '%M %10s %p\n' | sort -k3)
}

# The kernel's lines about the drive's file system since the last clear.
fs_errors() {
  dmesg | grep -E 'FAT-fs|exFAT-fs|EXT4-fs|JBD2|I/O error|loop[0-9]' || true
}

drive_read_only() {
  dmesg | grep -qE 'Filesystem has been set read-only|remounted read-only|emounting filesystem read-only' && return 0
  awk -v d="$DRIVE" '$2 == d { split($4, o, ","); if (o[1] == "ro") found = 1 } END { exit !found }' /proc/mounts
}
