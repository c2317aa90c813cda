# Shared by powercut-test.sh and bench/powercut_sweep.sh: proves that an update
# leaves every package wholly old or wholly new whatever instant the drive is
# pulled. A qemu guest running Debian's own kernel records one update by the
# real program on a FAT32, exFAT or ext4 drive behind qemu's blklogwrites
# driver; vt_write_log turns the log into the drive states a power cut can
# leave, and guests check each state with the kernel's own drivers (tests/powercut/).
#
# Guests share the host's root read-only and a work folder read-write, so they
# run this machine's own programs: the build's vtbootstrap, Xvfb, fsck.
# The guest kernel is kept in the build cache ($BUILD_CACHE/powercut), one
# entry per version of Debian's kernel package.

source "$(dirname "${BASH_SOURCE[0]}")/build-cache.sh"

PC_REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PC_BUILD="${PC_BUILD:-$PC_REPO/build-powercut}"
PC_CACHE="$BUILD_CACHE/powercut"
PC_GUEST="$PC_REPO/tests/powercut"
PC_WRITE_LOG="${PC_WRITE_LOG:-$PC_BUILD/tests/vt_write_log}"
# Ports inside the guest (it has its own loopback): the update server and the
# two instance guards, none of them the product's defaults.
PC_SERVER_PORT=8443
PC_BS_PORT=40397
PC_VT_PORT=40391
PC_GUEST_MEMORY=1024
# Bound of one program start under TCG, and of a whole guest boot.
PC_START_LIMIT="${PC_START_LIMIT:-300}"
PC_FILESYSTEMS=(fat32 exfat ext4)
# Drive image size: a small stick; FAT32 with 4 KiB clusters as on 256 MiB-8 GiB.
PC_IMAGE_MIB=300
# Modules the guest loads, in dependency order: virtio and 9p for the shares,
# then the drive's file systems and loop devices for the states.
PC_MODULES=(
  drivers/virtio/virtio_ring drivers/virtio/virtio drivers/virtio/virtio_pci_modern_dev
  drivers/virtio/virtio_pci_legacy_dev drivers/virtio/virtio_pci drivers/block/virtio_blk
  fs/netfs/netfs fs/fscache/fscache net/9p/9pnet net/9p/9pnet_virtio fs/9p/9p
  fs/fat/fat fs/fat/vfat fs/exfat/exfat
  fs/nls/nls_cp437 fs/nls/nls_iso8859-1 fs/nls/nls_ascii fs/nls/nls_utf8
  lib/crc16 crypto/crc32c_generic lib/libcrc32c fs/mbcache fs/jbd2/jbd2 fs/ext4/ext4
  drivers/block/loop
)

pc_fail() {
  echo "power-cut: $*" >&2
  exit 1
}

pc_packages() {
  bash "$PC_REPO/scripts/install-deps.sh" qemu-system-x86 busybox-static dosfstools exfatprogs e2fsprogs \
    xvfb openssl coreutils util-linux
}

# Builds the programs the runs use into $PC_BUILD; vtbootstrap is rebuilt
# every time, so a run measures the sources as they are now. PC_WRITE_LOG
# names another replay tool than the build's.
pc_build() {
  use_compiler_cache
  cmake -S "$PC_REPO" -B "$PC_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_WERROR=ON "${COMPILER_CACHE[@]}" > /dev/null
  local targets=(vtbootstrap vtpackage vt_test_server)
  [ "$PC_WRITE_LOG" != "$PC_BUILD/tests/vt_write_log" ] || targets+=(vt_write_log)
  cmake --build "$PC_BUILD" -j"$(nproc)" --target "${targets[@]}" > "$PC_BUILD/powercut-build.log" 2>&1 ||
    { tail -30 "$PC_BUILD/powercut-build.log" >&2; pc_fail "the build failed"; }
}

# Sets PC_KERNEL to the cache entry of Debian's kernel that linux-image-amd64
# depends on: vmlinuz and the uncompressed modules. Made once per version.
pc_kernel() {
  local package version
  package="$(apt-cache depends linux-image-amd64 2> /dev/null | sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -1)"
  [ -n "$package" ] || pc_fail "no linux-image-amd64 in the package lists (apt-get update?)"
  version="$(apt-cache show --no-all-versions "$package" | sed -n 's/^Version: //p' | head -1)"
  PC_KERNEL="$PC_CACHE/kernel-$package-$version"
  if [ -f "$PC_KERNEL/vmlinuz" ]; then return; fi
  mkdir -p "$PC_CACHE"
  local tmp
  tmp="$(mktemp -d "$PC_CACHE/.kernel.XXXXXX")"
  (cd "$tmp" && apt-get download "$package=$version" > /dev/null 2>&1) || pc_fail "cannot download $package $version"
  dpkg-deb -x "$tmp"/*.deb "$tmp/root"
  cp "$tmp"/root/boot/vmlinuz-* "$tmp/vmlinuz"
  mv "$tmp"/root/lib/modules/*/kernel "$tmp/modules"
  rm -rf "$tmp/root" "$tmp"/*.deb
  rm -rf "$PC_KERNEL"
  mv "$tmp" "$PC_KERNEL"
}

# Packs the guest's initramfs into $1/initrd.img: busybox, the modules and init.
pc_initramfs() {
  local work="$1" tree="$1/initramfs" module
  rm -rf "$tree"
  mkdir -p "$tree/bin" "$tree/modules"
  cp /bin/busybox "$tree/bin/busybox"
  ln -s busybox "$tree/bin/sh"
  cp "$PC_GUEST/init" "$tree/init"
  : > "$tree/modules/order"
  for module in "${PC_MODULES[@]}"; do
    cp "$PC_KERNEL/modules/$module.ko" "$tree/modules/"
    basename "$module" >> "$tree/modules/order"
  done
  (cd "$tree" && find . | busybox cpio -o -H newc 2> /dev/null) > "$work/initrd.img"
  rm -rf "$tree"
}

# Boots a guest that runs the work folder's script $2 and powers off:
#   pc_boot WORK SCRIPT LIMIT CONSOLE [qemu options...]
# Fails when the script did not end with status 0 within LIMIT seconds.
pc_boot() {
  local work="$1" run="$2" limit="$3" console="$4"
  shift 4
  # A sweep told to stop (a file "stop" in its work folder) starts no more guests.
  if [ -e "$work/stop" ]; then touch "$work/${run%.sh}.unchecked"; return 0; fi
  timeout -k 10 "$limit" qemu-system-x86_64 -nodefaults -nic none -display none -no-reboot \
    -machine q35 -cpu max -smp 1 -m "$PC_GUEST_MEMORY" \
    -serial "file:$console" \
    -kernel "$PC_KERNEL/vmlinuz" -initrd "$work/initrd.img" \
    -append "console=ttyS0 panic=-1 quiet loglevel=1 vt_run=$run" \
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
    -virtfs "local,path=$work,mount_tag=work,security_model=none,multidevs=remap" \
    "$@" < /dev/null > /dev/null 2>&1 || true
  grep -q '^vt-guest-exit 0' "$console"
}

# --- The scenario ---------------------------------------------------------------

# Makes, in $1/scenario, the drive without its product (drive/: the program,
# .lib and the player's save), the published release 1 (server1/, which the
# guest installs onto the drive, so that it keeps its lists of installed
# files), release 2 (server/, the recorded update: game.zip changes a third
# of its files and drops three, which goes by ranges; extras.zip is retired),
# the update server's certificate, and the lists a check compares the drive with:
#   manifest.tsv   package, path in the product, MD5 at v1 and at v2 ("-": absent)
#   checkfiles.tsv package, its check file
#   fixed.tsv      path, MD5 of what no update may change (program, .lib, the save)
# Contents are made from fixed seeds, so every run updates the same bytes.
pc_scenario() {
  local scenario="$1/scenario"
  rm -rf "$scenario"
  mkdir -p "$scenario"
  python3 - "$scenario" <<'PY'
import hashlib, os, random, sys
root = sys.argv[1]

def put(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)

def noise(seed, size):
    return random.Random(seed).randbytes(size)

# game: 60 files in six sub-folders; v2 changes every third, drops two and
# the one file of a folder, keeps the rest, adds five (two in a new folder)
# and a new check file.
folders = ["maps", "sounds", "textures", "scripts", "lang", "ui"]
game1, game2 = {}, {}
for i in range(60):
    path = "data/%s/item%02d.dat" % (folders[i % 6], i)
    size = 200 + (i * 7919) % 40000
    game1[path] = noise("g1-%d" % i, size)
    if i in (1, 2):
        continue
    game2[path] = noise("g2-%d" % i, size + 100) if i % 3 == 0 else game1[path]
game1["data/old/legacy.dat"] = noise("g1-legacy", 5000)
for i in range(5):
    game2["data/%s/added%d.dat" % ("maps/extra" if i < 2 else folders[i], i)] = noise("ga-%d" % i, 3000 + 5000 * i)
game1["version.txt"] = b"game 1\n"
game2["version.txt"] = b"game 2\n"
# media: one file of 6 MiB, its own check file.
media1 = {"intro.bin": noise("m1", 6 << 20)}
media2 = {"intro.bin": noise("m2", 6 << 20)}
# top: one tiny file at the drive's top (an empty target folder).
top1 = {"readme.txt": b"Vantorel 1\n"}
top2 = {"readme.txt": b"Vantorel 2\n"}
# extras: three files in release 1 only; release 2 retires the package.
extras1 = {"bonus/track%d.ogg" % i: noise("x1-%d" % i, 20000 + 1000 * i) for i in range(3)}
extras1["extras.txt"] = b"extras 1\n"

packages = [("game.zip", "game", "version.txt", game1, game2),
            ("media.zip", "media", "intro.bin", media1, media2),
            ("top.zip", "", "readme.txt", top1, top2),
            ("extras.zip", "extras", "extras.txt", extras1, None)]
md5 = lambda data: hashlib.md5(data).hexdigest()

def describe(release, name, folder, target, check):
    release.write("package %s\nfolder %s\ncheck-file %s\n" % (name, folder, check))
    if target:
        release.write("target-dir %s\n" % target)
    release.write("\n")

for release_name in ("release1", "release2"):
    os.makedirs(os.path.join(root, release_name))
with open(os.path.join(root, "manifest.tsv"), "w") as manifest, \
     open(os.path.join(root, "checkfiles.tsv"), "w") as checks, \
     open(os.path.join(root, "release1", "release.txt"), "w") as release1, \
     open(os.path.join(root, "release2", "release.txt"), "w") as release2:
    for name, target, check, v1, v2 in packages:
        folder = name[:-4]
        describe(release1, name, folder, target, check)
        if v2 is not None:
            describe(release2, name, folder, target, check)
        v2 = v2 or {}
        checks.write("%s\t%s\n" % (name, os.path.join(target, check)))
        for path in sorted(set(v1) | set(v2)):
            in_product = os.path.join(target, path)
            manifest.write("%s\t%s\t%s\t%s\n" % (name, in_product, md5(v1[path]) if path in v1 else "-",
                                                 md5(v2[path]) if path in v2 else "-"))
            if path in v1:
                put(os.path.join(root, "release1", folder, path), v1[path])
            if path in v2:
                put(os.path.join(root, "release2", folder, path), v2[path])
# The player's save beside the game files: no update may touch it.
put(os.path.join(root, "drive", "game", "saves", "slot1.sav"), noise("save", 3000))
PY
  mkdir -p "$scenario/drive/.lib"
  cp "$PC_BUILD/src/vtbootstrap" "$scenario/drive/vtbootstrap"
  head -c 20000 /dev/zero | tr '\0' 'j' > "$scenario/drive/.lib/vtlauncher.jar"
  cat > "$scenario/drive/.lib/vantorel.properties" <<PROPERTIES
update_server=https://127.0.0.1:$PC_SERVER_PORT
bs_instance_socket=$PC_BS_PORT
vt_instance_socket=$PC_VT_PORT
log_level=4
PROPERTIES
  (cd "$scenario/drive" && md5sum vtbootstrap .lib/vtlauncher.jar .lib/vantorel.properties game/saves/slot1.sav) |
    awk '{ print $2 "\t" $1 }' > "$scenario/fixed.tsv"

  # Release 2 is published over release 1, as a maker does, so that it retires extras.zip.
  local release
  for release in 1 2; do
    "$PC_BUILD/src/vtpackage" publish "$scenario/release$release/release.txt" "$scenario/published" \
      --server "https://127.0.0.1:$PC_SERVER_PORT" > "$scenario/publish$release.out" 2>&1 ||
      { cat "$scenario/publish$release.out" >&2; pc_fail "vtpackage publish of release $release failed"; }
    [ "$release" = 2 ] || cp -R "$scenario/published/sw/00-updates" "$scenario/server1"
  done
  mv "$scenario/published/sw/00-updates" "$scenario/server"
  grep -q '^vtupdate-retired extras.zip$' "$scenario/server/vtupdate.info" ||
    pc_fail "release 2 does not retire extras.zip"

  # The server's certificate for 127.0.0.1, from an authority of the run's own.
  (cd "$scenario" &&
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
      -subj /CN=powercut-authority -keyout ca.key -out ca.pem &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 \
      -keyout server.key -out server.csr &&
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > server.ext &&
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
      -extfile server.ext -out server.pem) > "$scenario/openssl.out" 2>&1 ||
    { cat "$scenario/openssl.out" >&2; pc_fail "cannot make the server's certificate"; }
}

# --- Guest runs ---------------------------------------------------------------------

# Prepares the work folder $1 that guests share: the initramfs, the scenario,
# copies of the guest scripts and of the tools they run (a run stays whole
# while the sources and the build change under it), and env.sh, which the
# guest scripts read.
pc_work() {
  local work="$1"
  mkdir -p "$work/bin"
  pc_initramfs "$work"
  pc_scenario "$work"
  rm -rf "$work/guest"
  cp -R "$PC_GUEST" "$work/guest"
  cp "$PC_WRITE_LOG" "$work/bin/vt_write_log"
  cp "$PC_BUILD/tests/vt_test_server" "$work/bin/vt_test_server"
  cat > "$work/env.sh" <<ENV
PC_SERVER_PORT=$PC_SERVER_PORT
PC_START_LIMIT=$PC_START_LIMIT
ENV
}

# Writes the guest script $2 (a path in work folder $1) that runs the guest
# program $4 (of tests/powercut) for file system $3 with the arguments that follow.
pc_guest_script() {
  local work="$1" script="$2" fs="$3" program="$4"
  shift 4
  mkdir -p "$(dirname "$work/$script")"
  printf 'PC_FS=%s exec bash /tmp/work/guest/%s' "$fs" "$program" > "$work/$script"
  printf ' %q' "$@" >> "$work/$script"
  echo >> "$work/$script"
}

pc_mkfs() {
  local fs="$1" image="$2"
  rm -f "$image"
  truncate -s "${PC_IMAGE_MIB}M" "$image"
  case "$fs" in
    fat32) mkfs.vfat -F 32 -S 512 -s 8 -n VANTOREL "$image" ;;
    exfat) mkfs.exfat -L VANTOREL "$image" ;;
    ext4) mkfs.ext4 -q -F -L vantorel "$image" ;;
  esac > /dev/null
}

# The drive at version 1 ($1/$2/base.img): made by mkfs here and filled by
# the guest's own driver, without the write log.
pc_base() {
  local work="$1" fs="$2" dir="$1/$2"
  mkdir -p "$dir"
  pc_mkfs "$fs" "$dir/base.img"
  pc_guest_script "$work" "$fs/prepare.sh" "$fs" prepare.sh
  pc_boot "$work" "$fs/prepare.sh" 300 "$dir/prepare.console" \
    -blockdev "driver=file,filename=$dir/base.img,node-name=drive" -device virtio-blk-pci,drive=drive ||
    { tail -20 "$dir/prepare.console" >&2; pc_fail "$fs: the drive was not prepared"; }
}

# Records the update onto a copy of the base behind blklogwrites: $1/$2/log.img.
pc_record() {
  local work="$1" fs="$2" dir="$1/$2"
  cp --sparse=always "$dir/base.img" "$dir/recorded.img"
  rm -f "$dir/log.img"
  : > "$dir/log.img"
  pc_guest_script "$work" "$fs/record.sh" "$fs" record.sh
  pc_boot "$work" "$fs/record.sh" 900 "$dir/record.console" \
    -blockdev "driver=file,filename=$dir/recorded.img,node-name=raw" \
    -blockdev "driver=file,filename=$dir/log.img,node-name=logf" \
    -blockdev driver=blklogwrites,file=raw,log=logf,log-sector-size=512,node-name=logged \
    -device virtio-blk-pci,drive=logged ||
    { tail -30 "$dir/record.console" >&2; pc_fail "$fs: the recorded update did not bring every package to v2"; }
  rm -f "$dir/recorded.img"
}

# --- States and their checks ------------------------------------------------------

# The recorded log's figures in one line, from vt_write_log's summary of $1/$2/log.img.
pc_summary() {
  "$PC_WRITE_LOG" summary "$1/$2/log.img" |
    awk '$1 ~ /^(entries|writes|flushes|fua)$/ { line = line (line ? ", " : "") $2 " " $1 } END { print line }'
}

# Prepares work folder $1 anew and records the update on every file system
# named after it, all at once, each in a guest of its own.
pc_record_all() {
  local work="$1" fs pid
  shift
  rm -rf "$work"
  pc_work "$work"
  local pids=()
  for fs in "$@"; do
    (pc_base "$work" "$fs" && pc_record "$work" "$fs") &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || pc_fail "a recording failed"; done
}

# Writes the states to check into $1/$2/specs: vt_write_log's states with the
# options that follow.
pc_states() {
  local work="$1" fs="$2"
  shift 2
  "$PC_WRITE_LOG" states "$work/$fs/log.img" "$@" > "$work/$fs/specs" || pc_fail "$fs: no states from the log"
}

# Checks the states of every file system named after the first two arguments
# in guests, at most $2 at a time, each guest checking a share of about
# $PC_STATES_PER_GUEST states; then $1/<fs>/results.tsv holds one line per state.
PC_STATES_PER_GUEST="${PC_STATES_PER_GUEST:-8}"
pc_check() {
  local work="$1" parallel="$2" fs chunk
  shift 2
  local jobs=() listed
  for fs in "$@"; do
    rm -rf "$work/$fs/jobs" "$work/$fs/fail" "$work/$fs/results.tsv"
    mkdir -p "$work/$fs/jobs"
    split -l "$PC_STATES_PER_GUEST" -d -a 4 "$work/$fs/specs" "$work/$fs/jobs/"
    for chunk in "$work/$fs"/jobs/[0-9]*; do
      chunk="$(basename "$chunk")"
      mv "$work/$fs/jobs/$chunk" "$work/$fs/jobs/$chunk.specs"
      pc_guest_script "$work" "$fs/jobs/$chunk.sh" "$fs" check.sh "$fs/jobs/$chunk.specs" "$fs/jobs/$chunk.tsv"
      # Job numbers first: the file systems take turns, so a run stopped at
      # its deadline has checked each of them alike.
      jobs+=("$chunk $fs/jobs/$chunk")
    done
  done
  listed="$(printf '%s\n' "${jobs[@]}" | sort -s -k1,1 | cut -d' ' -f2)"
  mapfile -t jobs <<< "$listed"
  pc_run_jobs "$work" "$parallel" "${jobs[@]}"
  pc_collect "$work" "$@"
}

# Checks again, in the same work folder, the jobs of a check that a deadline
# or a stop left unchecked (or whose guest gave no result), then collects
# every result as pc_check does.
pc_check_rest() {
  local work="$1" parallel="$2" fs chunk
  shift 2
  rm -f "$work/stop"
  local jobs=() listed
  for fs in "$@"; do
    for chunk in "$work/$fs"/jobs/[0-9]*.specs; do
      chunk="${chunk%.specs}"
      # A guest stopped part-way leaves fewer results than states.
      if [ -e "$chunk.unchecked" ] || [ "$(cat "$chunk.tsv" 2> /dev/null | wc -l)" -lt "$(wc -l < "$chunk.specs")" ]; then
        rm -f "$chunk.unchecked" "$chunk.tsv"
        jobs+=("$(basename "$chunk") $fs/jobs/$(basename "$chunk")")
      fi
    done
  done
  [ ${#jobs[@]} -gt 0 ] || { pc_collect "$work" "$@"; return; }
  listed="$(printf '%s\n' "${jobs[@]}" | sort -s -k1,1 | cut -d' ' -f2)"
  mapfile -t jobs <<< "$listed"
  pc_run_jobs "$work" "$parallel" "${jobs[@]}"
  pc_collect "$work" "$@"
}

# Boots a guest for each job named after the first two arguments, at most $2 at a time.
pc_run_jobs() {
  local work="$1" parallel="$2"
  shift 2
  # A guest that does not come back in time leaves its states unchecked: they
  # are counted from the specs that have no result line.
  local limit=$((300 + PC_STATES_PER_GUEST * (3 * PC_START_LIMIT + 200)))
  # PC_DEADLINE (seconds since the epoch): no guest starts after it; its
  # states are counted as unchecked.
  printf '%s\n' "$@" | xargs -P "$parallel" -I{} bash -c \
    'source "$1/scripts/powercut-lib.sh"; PC_KERNEL="$2"; if [ -n "${PC_DEADLINE:-}" ] && [ "$(date +%s)" -ge "$PC_DEADLINE" ]; then touch "$3/$4.unchecked"; exit 0; fi; pc_boot "$3" "$4.sh" "$5" "$3/$4.console" || echo "power-cut: guest $4 failed (see $3/$4.console)" >&2' \
    _ "$PC_REPO" "$PC_KERNEL" "$work" {} "$limit"
}

# Gathers the jobs' results of each file system into $1/<fs>/results.tsv.
pc_collect() {
  local work="$1" fs chunk
  shift
  for fs in "$@"; do
    cat "$work/$fs"/jobs/*.tsv > "$work/$fs/results.tsv" 2> /dev/null
    for chunk in "$work/$fs"/jobs/*.unchecked; do
      [ -e "$chunk" ] || continue
      awk '{ print $1 "\tunchecked\t0\tdeadline" }' "${chunk%.unchecked}.specs" >> "$work/$fs/results.tsv"
    done
    # States without a result: the guest died or ran out of time.
    awk -F'\t' 'NR == FNR { done[$1] = 1; next } !($1 in done) { print $1 "\tharness\t0\tno result (guest failed)" }' \
      "$work/$fs/results.tsv" "$work/$fs/specs" >> "$work/$fs/results.tsv"
  done
}

# --- The report -----------------------------------------------------------------------

# Classes of a state's check, in the order of the table. What the sample
# counts but does not fail on: ok, and a drive the kernel turned read-only
# (which the repair step still proves).
PC_CLASSES=(ok mixed lost unreadable lying hang not-launched short-read-only short short-after-repair unmountable harness unchecked)
PC_TOLERATED=" ok short-read-only unchecked "

# Prints the table of file system $2 in work folder $1: states of each kind
# in each class. Returns 1 when a state failed.
pc_report_fs() {
  local work="$1" fs="$2" summary
  summary="$(pc_summary "$work" "$fs")"
  echo "== $fs: recorded update: $summary"
  awk -F'\t' -v classes="${PC_CLASSES[*]}" -v tolerated="$PC_TOLERATED" '
    { kind = $1; sub(/:.*/, "", kind); count[$2, kind]++; total[$2]++; states[kind]++; all++
      if (index(tolerated, " " $2 " ") == 0) failed++ }
    END {
      n = split(classes, c, " ")
      printf "  %-20s %7s %7s %7s %7s\n", "class", "flush", "prefix", "shuffle", "total"
      for (i = 1; i <= n; i++)
        printf "  %-20s %7d %7d %7d %7d\n", c[i], count[c[i], "flush"], count[c[i], "prefix"], count[c[i], "shuffle"], total[c[i]]
      printf "  %-20s %7d %7d %7d %7d\n", "states", states["flush"], states["prefix"], states["shuffle"], all
      exit failed > 0
    }' "$work/$fs/results.tsv"
}

# Prints every file system's table and the failing states; returns 1 when
# any state failed.
pc_report() {
  local work="$1" fs status=0
  shift
  for fs in "$@"; do
    pc_report_fs "$work" "$fs" || status=1
  done
  for fs in "$@"; do
    awk -F'\t' -v fs="$fs" -v tolerated="$PC_TOLERATED" -v work="$work" '
      index(tolerated, " " $2 " ") == 0 {
        if (!shown++) print "== Failing states of " fs " (evidence in " work "/" fs "/fail/):"
        printf "  %-22s %-18s %s\n", $1, $2, $4 }' "$work/$fs/results.tsv" | head -40
  done
  return "$status"
}
