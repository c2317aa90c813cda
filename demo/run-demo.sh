#!/usr/bin/env bash
# Builds a demo drive folder in the build tree and runs the bootstrap from it.
# Usage: demo/run-demo.sh <build folder>
set -euo pipefail

build=$(cd "${1:?usage: run-demo.sh <build folder>}" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
drive="$build/demo-drive"

echo "== Building the demo drive in $drive"
rm -rf "$drive"
mkdir -p "$drive/.lib"
cp "$build/src/vtbootstrap" "$drive/vtbootstrap"
cp "$build/demo/vtlauncher.jar" "$drive/.lib/vtlauncher.jar"
cp "$source_dir"/demo/translations/translations_*.properties "$drive/.lib/"
# The user's language, written the way the product writes it: by a Java runtime.
java -jar "$build/demo/writelocale.jar" "$drive/.lib/locale"
cat > "$drive/.lib/vantorel.properties" <<PROPERTIES
# Demo configuration: everything logged, no update server yet.
log_level=8
auto_update=false
PROPERTIES

# Use the user's display, or a virtual one when there is none.
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
  display_file=$(mktemp)
  Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp >"$display_file" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [ -s "$display_file" ] && break
    sleep 0.1
  done
  export DISPLAY=":$(head -n1 "$display_file")"
  rm -f "$display_file"
  echo "== No display found: running on a virtual X server ($DISPLAY); windows are not visible"
fi

echo "== Running $drive/vtbootstrap"
status=0
(cd "$drive" && ./vtbootstrap) || status=$?
echo "== The bootstrap ended with status $status"

# The launcher runs on its own; give it a moment to say hello.
for _ in $(seq 100); do
  [ -f "$drive/launcher_started.txt" ] && break
  sleep 0.1
done
if [ -f "$drive/launcher_started.txt" ]; then
  echo "== The launcher started in $(cat "$drive/launcher_started.txt")"
fi
if [ -n "$xvfb_pid" ]; then sleep 1; else sleep 9; fi
echo "== The log is $drive/vantorel_log.log"
