#!/usr/bin/env bash
# The power-cut sample of the test command: records one update by the
# current vtbootstrap on FAT32, exFAT and ext4 drives in qemu guests (see
# scripts/powercut-lib.sh), then checks every state right after a flush and
# a few in-order prefixes and shuffled cuts of each file system. Fails when
# any state is mixed, lost, unreadable, has a lying check file, hangs, does
# not launch the game, or is short of the update after a server-up start
# (unless the kernel turned the drive read-only, which is counted) or after
# a repair. Needs root (qemu's 9p shares of the host's root).
#   PC_SAMPLE_STATES: states in all (default 36 a guest), PC_SAMPLE_PREFIXES,
#   PC_SAMPLE_SHUFFLES: at most this many of each kind per file system (25)
#   PC_PARALLEL: guests at a time (default: one per core but one)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/powercut-lib.sh
[ "$(id -u)" -eq 0 ] || pc_fail "needs root"

parallel="${PC_PARALLEL:-$(($(nproc) > 1 ? $(nproc) - 1 : 1))}"
# The states a run may check, about 36 a guest (some 8 minutes under TCG):
# every flush state first, then up to PC_SAMPLE_PREFIXES prefixes and
# PC_SAMPLE_SHUFFLES shuffles per file system as the rest allows, at least 8.
budget="${PC_SAMPLE_STATES:-$((parallel * 36))}"
max_prefixes="${PC_SAMPLE_PREFIXES:-25}"
max_shuffles="${PC_SAMPLE_SHUFFLES:-25}"
work="$PC_BUILD/powercut-sample"
started=$SECONDS

pc_packages
pc_build
pc_kernel
echo "== Recording the update on ${PC_FILESYSTEMS[*]}"
pc_record_all "$work" "${PC_FILESYSTEMS[@]}"

flush_states=0
for fs in "${PC_FILESYSTEMS[@]}"; do
  "$PC_WRITE_LOG" states "$work/$fs/log.img" | grep '^flush:' > "$work/$fs/specs" || true
  flush_states=$((flush_states + $(wc -l < "$work/$fs/specs")))
done
more=$(((budget - flush_states) / (2 * ${#PC_FILESYSTEMS[@]})))
((more >= 8)) || more=8
prefixes=$((more < max_prefixes ? more : max_prefixes))
shuffles=$((more < max_shuffles ? more : max_shuffles))
for fs in "${PC_FILESYSTEMS[@]}"; do
  flushes=$(wc -l < "$work/$fs/specs")
  "$PC_WRITE_LOG" states "$work/$fs/log.img" --shuffles 10 --seed 1 --limit-per-kind "$((prefixes > shuffles ? prefixes : shuffles))" |
    awk -v p="$prefixes" -v s="$shuffles" '/^prefix:/ && np++ < p; /^shuffle:/ && ns++ < s' >> "$work/$fs/specs"
  echo "   $fs: $(pc_summary "$work" "$fs"); checking $flushes flush states," \
    "$(grep -c '^prefix:' "$work/$fs/specs") prefixes, $(grep -c '^shuffle:' "$work/$fs/specs") shuffles"
done

echo "== Checking the states, $parallel guests at a time"
check_started=$SECONDS
pc_check "$work" "$parallel" "${PC_FILESYSTEMS[@]}"
status=0
pc_report "$work" "${PC_FILESYSTEMS[@]}" || status=$?
echo "== Power-cut sample: checks $(((SECONDS - check_started) / 60)):$(printf %02d $(((SECONDS - check_started) % 60))), whole $(((SECONDS - started) / 60)):$(printf %02d $(((SECONDS - started) % 60)))"
if [ "$status" != 0 ]; then
  echo "Power-cut sample FAILED: see the failing states above and their evidence in $work/<fs>/fail/"
  exit 1
fi
echo "Power-cut sample passed."
