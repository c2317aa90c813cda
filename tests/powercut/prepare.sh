# Puts the product at version 1 onto the guest's drive (/dev/vda, already
# made by mkfs on the host) by the drive's own program from release 1, so
# that the drive keeps the lists of the files it installed as a player's
# does, and unmounts it: the base of every state.
source "$(dirname "$0")/guest-lib.sh"
mount_drive /dev/vda || exit 1
cp -R "$SCENARIO/drive/." "$DRIVE/" || exit 1
start_xvfb || exit 1
start_server server1 || exit 1
make_java_stub
run_program /tmp/prepare.out
stop_server
compare_drive > /tmp/prepare.packages
rm -f "$DRIVE/vantorel_log.log"
umount "$DRIVE" || exit 1
if [ "$RUN_STATUS" != 0 ] || [ -n "$DRIVE_PROBLEMS" ] || grep -qv ' v1$' /tmp/prepare.packages; then
  say "release 1 was not installed: status $RUN_STATUS, problems$DRIVE_PROBLEMS"
  cat /tmp/prepare.packages >&2
  tail -20 /tmp/prepare.out >&2
  exit 1
fi
say "prepared"
