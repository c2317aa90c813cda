#!/usr/bin/env bash
# The whole power-cut sweep: records one update by the current vtbootstrap on
# each file system in a qemu guest (scripts/powercut-lib.sh) and checks every
# state right after a flush, every in-order prefix of the write log, and
# PC_SWEEP_SHUFFLES (default 100) seeded shuffles of each epoch between two
# flushes. Prints a table per file system (states of each kind in each
# class) and how long it took. Needs root. Hours under TCG, with one guest
# per core but one (PC_PARALLEL).
#   bench/powercut_sweep.sh [fat32|exfat|ext4 ...]
# PC_SWEEP_MINUTES: start no guest after that many minutes of checking; the
# states left are reported as unchecked. PC_SWEEP_CONTINUE=1 checks, in the
# same PC_BUILD, only the states that an earlier sweep left unchecked (the
# drives and the program are the recorded ones), then reports them all.
set -euo pipefail
cd "$(dirname "$0")/.."
# Fewer, longer guests: a boot costs about as much as a state.
PC_STATES_PER_GUEST="${PC_STATES_PER_GUEST:-16}"
source scripts/powercut-lib.sh
[ "$(id -u)" -eq 0 ] || pc_fail "needs root"

filesystems=("$@")
[ ${#filesystems[@]} -gt 0 ] || filesystems=("${PC_FILESYSTEMS[@]}")
shuffles="${PC_SWEEP_SHUFFLES:-100}"
seed="${PC_SWEEP_SEED:-1}"
parallel="${PC_PARALLEL:-$(($(nproc) > 1 ? $(nproc) - 1 : 1))}"
work="$PC_BUILD/powercut-sweep"
started=$SECONDS

pc_packages
pc_kernel
if [ "${PC_SWEEP_CONTINUE:-0}" = 1 ]; then
  [ -d "$work" ] || pc_fail "no earlier sweep in $work to continue"
  check_started=$SECONDS
  if [ -n "${PC_SWEEP_MINUTES:-}" ]; then export PC_DEADLINE=$(($(date +%s) + PC_SWEEP_MINUTES * 60)); fi
  pc_check_rest "$work" "$parallel" "${filesystems[@]}"
  pc_report "$work" "${filesystems[@]}" || true
  echo "== Power-cut sweep continued: $parallel guests; checks $(((SECONDS - check_started) / 60)) min"
  exit 0
fi
pc_build
pc_record_all "$work" "${filesystems[@]}"
for fs in "${filesystems[@]}"; do
  # Each drive once, in a fixed random order: a sweep stopped at
  # PC_SWEEP_MINUTES has checked every kind of state alike.
  pc_states "$work" "$fs" --prefix-every 1 --shuffles "$shuffles" --seed "$seed" --distinct
  shuf --random-source=<(yes "$seed") "$work/$fs/specs" > "$work/$fs/specs.shuffled"
  mv "$work/$fs/specs.shuffled" "$work/$fs/specs"
  echo "== $fs: $(pc_summary "$work" "$fs"); $(wc -l < "$work/$fs/specs") states"
done

check_started=$SECONDS
if [ -n "${PC_SWEEP_MINUTES:-}" ]; then export PC_DEADLINE=$(($(date +%s) + PC_SWEEP_MINUTES * 60)); fi
pc_check "$work" "$parallel" "${filesystems[@]}"
pc_report "$work" "${filesystems[@]}" || true
for fs in "${filesystems[@]}"; do
  awk -F'\t' -v fs="$fs" '{ s += $3 } END { if (NR) printf "   %s: %d states, %.1f guest-seconds a state\n", fs, NR, s / NR }' \
    "$work/$fs/results.tsv"
done
echo "== Power-cut sweep: $parallel guests; checks $(((SECONDS - check_started) / 60)) min, whole $(((SECONDS - started) / 60)) min"
