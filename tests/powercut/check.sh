# Checks drive states that a power cut during the recorded update can leave.
#   check.sh SPECS RESULT
# SPECS: a file of the work folder with one state a line (vt_write_log's
# specs); RESULT: the file of the work folder that gets one line per state:
# spec, class, seconds, detail (tab-separated). A failing state's evidence
# goes to $PC_FS/fail/<spec>/: the program's output and log of each start, the
# kernel's file system lines, the drive's listing with digests.
#
# Each state is built from the base and the log, mounted as a PC mounts a
# pulled stick (no repair), and started three times:
#   1. update server down: the program must end; every package wholly v1 or v2,
#      every file readable, nothing of the player's or the product's own
#      changed, no check file of v2 over an older file, the launcher started;
#   2. server up: every package v2 and the launcher started, unless the
#      kernel turned the drive read-only (counted apart);
#   3. unmounted, repaired as a PC's repair tool does, mounted, server up:
#      every package v2, the player's file intact.
source "$(dirname "$0")/guest-lib.sh"
specs="/tmp/work/$1"
result="/tmp/work/$2"
fs_dir="/tmp/work/$PC_FS"
: > "$result"

# The base and the log are read for every state: keep them in memory.
cp --sparse=always "$fs_dir/base.img" /tmp/base.img || exit 1
cp "$fs_dir/log.img" /tmp/log.img || exit 1
start_xvfb || exit 1
start_server || exit 1
make_java_stub
state=/tmp/state.img
evidence=/tmp/evidence

# Keeps what start $1 left: the program's output, its log, the kernel's lines.
keep_start() {
  cp "$evidence/run.out" "$evidence/$1.out" 2> /dev/null
  cp "$DRIVE/vantorel_log.log" "$evidence/$1.vantorel_log.log" 2> /dev/null
  fs_errors > "$evidence/$1.kernel.txt"
}

# Sets CLASS and DETAIL when the drive broke a rule in start $1.
drive_failed() {
  local problem
  for problem in lost unreadable lying mixed; do
    case " $DRIVE_PROBLEMS " in
      *" $problem "*)
        CLASS="$problem"
        DETAIL="$1: $(tr '\n' ' ' < "$evidence/$1.packages.txt")"
        return 0
        ;;
    esac
  done
  return 1
}

# Checks the state in $state; sets CLASS (ok or what failed first) and DETAIL.
check_state() {
  CLASS=ok
  DETAIL=""
  mount_drive "$state" || { CLASS=unmountable; DETAIL="mount failed"; return; }

  run_program "$evidence/run.out" server-down
  keep_start 1-server-down
  compare_drive > "$evidence/1-server-down.packages.txt"
  if [ "$RUN_STATUS" = 124 ]; then CLASS=hang; DETAIL="server down"; return; fi
  drive_failed 1-server-down && return
  if [ "$JAVA_STARTED" != 1 ]; then CLASS=not-launched; DETAIL="server down, status $RUN_STATUS"; return; fi

  run_program "$evidence/run.out"
  keep_start 2-server-up
  compare_drive > "$evidence/2-server-up.packages.txt"
  if [ "$RUN_STATUS" = 124 ]; then CLASS=hang; DETAIL="server up"; return; fi
  if [ "$ALL_V2" != 1 ] || [ "$JAVA_STARTED" != 1 ] || [ -n "$DRIVE_PROBLEMS" ]; then
    if drive_read_only; then
      # Counted apart; the repair still has to bring the update.
      CLASS=short-read-only
      DETAIL="$(dmesg | grep -m1 -E '(FAT-fs|exFAT-fs|EXT4-fs).*[Ee]rror' | sed 's/^\[[^]]*\] //')"
    else
      CLASS=short
      DETAIL="server up: $(tr '\n' ' ' < "$evidence/2-server-up.packages.txt")java $JAVA_STARTED, status $RUN_STATUS"
      return
    fi
  fi

  umount "$DRIVE"
  repair_drive "$state" > "$evidence/3-repair.txt" 2>&1
  mount_drive "$state" || { CLASS=short-after-repair; DETAIL="mount failed after repair"; return; }
  run_program "$evidence/run.out"
  keep_start 3-repaired
  compare_drive > "$evidence/3-repaired.packages.txt"
  if [ "$RUN_STATUS" = 124 ]; then CLASS=hang; DETAIL="after repair"; return; fi
  if [ "$ALL_V2" != 1 ] || [ -n "$DRIVE_PROBLEMS" ]; then
    CLASS=short-after-repair
    DETAIL="$(tr '\n' ' ' < "$evidence/3-repaired.packages.txt")"
  fi
}

while read -r spec; do
  [ -n "$spec" ] || continue
  rm -rf "$evidence" "$state"
  mkdir -p "$evidence"
  echo "$spec" > "$evidence/spec"
  started=$SECONDS
  if /tmp/work/bin/vt_write_log apply /tmp/log.img /tmp/base.img "$state" "$spec" > "$evidence/apply.txt" 2>&1; then
    dmesg -C
    check_state
    if [ "$CLASS" != ok ] && mountpoint -q "$DRIVE"; then list_drive > "$evidence/listing.txt"; fi
    umount "$DRIVE" 2> /dev/null
  else
    CLASS=harness
    DETAIL="apply failed: $(head -c 300 "$evidence/apply.txt" | tr '\n' ' ')"
  fi
  printf '%s\t%s\t%s\t%s\n' "$spec" "$CLASS" "$((SECONDS - started))" "$DETAIL" >> "$result"
  say "$spec: $CLASS ($((SECONDS - started)) s)"
  if [ "$CLASS" != ok ]; then
    name="${spec//:/-}"
    rm -rf "$fs_dir/fail/$name"
    mkdir -p "$fs_dir/fail"
    cp -R "$evidence" "$fs_dir/fail/$name"
  fi
done < "$specs"
rm -f "$state"
stop_server
say "checked $(wc -l < "$result") states"
