# Runs one update by the drive's program on /dev/vda, which qemu logs write
# by write, and proves that it brought every package to version 2.
# Writes $PC_FS_WORK/record/: the program's output, the drive's listing, the result.
source "$(dirname "$0")/guest-lib.sh"
out="/tmp/work/$PC_FS/record"
rm -rf "$out"
mkdir -p "$out"
mount_drive /dev/vda || exit 1
start_xvfb || exit 1
start_server server --count-sent game.zip || exit 1
make_java_stub
start=$SECONDS
run_program "$out/program.out"
say "program ended with $RUN_STATUS after $((SECONDS - start)) s"
stop_server
# game.zip changed a third of its files: the update must have fetched them alone.
sent="$(sed -n 's/^sent game.zip //p' /tmp/server.out)"
whole="$(stat -c %s "$SCENARIO/server/game.zip")"
say "game.zip: $sent of $whole bytes sent"
compare_drive > "$out/packages.txt"
cat "$out/packages.txt"
list_drive > "$out/listing.txt"
cp "$DRIVE/vantorel_log.log" "$out/" 2> /dev/null
umount "$DRIVE" || exit 1
fs_errors > "$out/kernel.txt"
if [ "$RUN_STATUS" = 0 ] && [ "$ALL_V2" = 1 ] && [ -z "$DRIVE_PROBLEMS" ] && [ "$JAVA_STARTED" = 1 ] &&
   [ -n "$sent" ] && [ "$sent" -lt $((whole / 2)) ]; then
  echo ok > "$out/result"
else
  echo "failed: status $RUN_STATUS, all v2 $ALL_V2, problems$DRIVE_PROBLEMS, java $JAVA_STARTED," \
    "game.zip $sent of $whole bytes sent" > "$out/result"
fi
cat "$out/result"
[ "$(cat "$out/result")" = ok ]
