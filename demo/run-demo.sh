#!/usr/bin/env bash
# Builds a demo drive folder in the build tree, starts a local HTTPS update
# server with newer demo content, and runs the bootstrap from the drive: the
# progress dialog shows the update, then the launcher starts. The update is
# published with "vtpackage publish" and checked with "vtpackage check" first,
# as a maker does; when the build folder holds the demo signing key
# (demo-keys, made by scripts/demo.sh), it is signed with it.
# On a virtual X server nobody sees the dialog: pictures of it while it
# downloads and while it installs are saved in the build folder instead.
# Usage: demo/run-demo.sh <build folder>
set -euo pipefail

build=$(cd "${1:?usage: run-demo.sh <build folder>}" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
drive="$build/demo-drive"
server_root="$build/demo-server"
scratch=$(mktemp -d)

server_pid=""
xvfb_pid=""
picture_pids=()
cleanup() {
  for pid in "${picture_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT

echo "== Building the demo drive in $drive"
rm -rf "$drive" "$server_root"
mkdir -p "$drive/.lib" "$drive/game"
cp "$build/src/vtbootstrap" "$drive/vtbootstrap"
cp "$build/demo/vtlauncher.jar" "$drive/.lib/vtlauncher.jar"
cp "$source_dir"/demo/translations/translations_*.properties "$drive/.lib/"
# The player's language, written the way the game writes it: by a Java runtime.
java -jar "$build/demo/writelocale.jar" "$drive/.lib/locale"
echo "Vantorel demo content, version 1" > "$drive/game/version.txt"

# A local update server with an authority of its own, made now; slowed down
# so that the progress can be watched. It serves the package folder of the
# update tree published below, and answers the update API itself.
packages="$server_root/sw/00-updates"
"$build/tests/vt_test_server" --root "$packages" --slow-ms 3 > "$scratch/server.out" &
server_pid=$!
for _ in $(seq 200); do
  grep -q '^authority ' "$scratch/server.out" 2>/dev/null && break
  sleep 0.1
done
address=$(sed -n 's/^address //p' "$scratch/server.out")
authority=$(sed -n 's/^authority //p' "$scratch/server.out")
[ -n "$address" ] && [ -n "$authority" ] || { echo "The demo update server did not start"; exit 1; }
echo "== Update server at $address"

echo "== Publishing version 2 of the demo content in $server_root"
release="$scratch/release"
mkdir -p "$release/game/game" "$release/music/music"
echo "Vantorel demo content, version 2" > "$release/game/game/version.txt"
head -c 6000000 /dev/urandom > "$release/game/game/assets.bin"
head -c 2000000 /dev/urandom > "$release/music/music/theme.ogg"
cat > "$release/release.txt" <<RELEASE
# The demo's release: two packages, both installed into the drive's own folder.
package game.zip
folder game
check-file game/version.txt
note Demo game content

package music.zip
folder music
check-file music/theme.ogg
note Demo music
RELEASE
key_options=()
public_key_options=()
if [ -f "$build/demo-keys/update.key" ]; then
  echo "== Signing it with the demo key"
  key_options=(--key "$build/demo-keys/update.key")
  public_key_options=(--public-key "$(cat "$build/demo-keys/update.pub")")
fi
"$build/src/vtpackage" publish "$release/release.txt" "$server_root" --server "$address" "${key_options[@]}"
cat "$packages/vtupdate.info"

echo "== Checking the update server as a drive sees it"
SSL_CERT_FILE="$authority" "$build/src/vtpackage" check "$address" "${public_key_options[@]}"

cat > "$drive/.lib/vantorel.properties" <<PROPERTIES
# Demo configuration: a local update server, debug messages in the log.
log_level=7
auto_update=true
update_server=$address
PROPERTIES

# Use the user's display, or a virtual one when there is none.
if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
  Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp -noreset > "$scratch/display" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [ -s "$scratch/display" ] && break
    sleep 0.1
  done
  export DISPLAY=":$(head -n1 "$scratch/display")"
  echo "== No display found: running on a virtual X server ($DISPLAY); windows are not visible"
  # Nobody could see the launcher's window either.
  export JAVA_TOOL_OPTIONS="-Djava.awt.headless=true"
fi

# Pictures of the dialog on a virtual screen: while it downloads (when the
# second package starts, the bar three quarters full) and while it installs
# (once the backup of the first package is made, with the moving block of the
# bar's animation drawn).
log="$drive/vantorel_log.log"
downloading_picture="$build/demo-downloading.png"
installing_picture="$build/demo-installing.png"
rm -f "$downloading_picture" "$installing_picture"
if [ -n "$xvfb_pid" ]; then
  "$build/tests/vt_window_picture" --window Vantorel --png "$downloading_picture" \
    --after-log "$log" "Downloading music.zip" &
  picture_pids+=($!)
  "$build/tests/vt_window_picture" --window Vantorel --png "$installing_picture" \
    --after-log "$log" "Creating backup for" --with-colour ff2828 &
  picture_pids+=($!)
fi

echo "== Running $drive/vtbootstrap"
status=0
# The demo authority is trusted for this run only.
(cd "$drive" && SSL_CERT_FILE="$authority" ./vtbootstrap) || status=$?
echo "== The bootstrap ended with status $status"
if [ -n "$xvfb_pid" ]; then
  # The dialog is gone: a picture not taken by now cannot be taken any more.
  for pid in "${picture_pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  picture_pids=()
  for picture in "$downloading_picture" "$installing_picture"; do
    if [ -f "$picture" ]; then
      echo "== A picture of the progress dialog: $picture"
    else
      echo "== No picture $picture: the dialog was gone before that step was logged"
    fi
  done
fi
echo "== The drive now holds: $(cat "$drive/game/version.txt")"

# The launcher runs on its own; give it a moment to say hello.
for _ in $(seq 100); do
  [ -f "$drive/launcher_started.txt" ] && break
  sleep 0.1
done
if [ -f "$drive/launcher_started.txt" ]; then
  echo "== The launcher started in $(cat "$drive/launcher_started.txt")"
fi
if [ -z "$xvfb_pid" ]; then sleep 9; fi
echo "== The log is $drive/vantorel_log.log"
