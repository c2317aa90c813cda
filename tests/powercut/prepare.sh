# Puts the product at version 1 onto the guest's drive (/dev/vda, already
# made by mkfs on the host) and unmounts it: the base of every state.
source "$(dirname "$0")/guest-lib.sh"
mount_drive /dev/vda || exit 1
cp -R "$SCENARIO/drive/." "$DRIVE/" || exit 1
umount "$DRIVE" || exit 1
say "prepared"
