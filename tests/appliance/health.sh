# Inside the guest: "zelkmount check" against real mounts and a real server
# that dies under a mounted export. Arguments: source tree, build tree.
#
# Mounts (admin's, on the volume /vol1):
#   iso   /vol1/public/health-iso   an image; unmounted, then mounted by hand on
#                                   /vol1/public/health-other ("mounted elsewhere")
#   nfs4  /vol1/public/health-nfs   the export; made stale (the server re-exports it
#                                   under another fsid), then the server falls silent
set -u
src=$1 build=$2
. "$src/tests/appliance/lib/appliance.sh"
. "$src/tests/appliance/lib/servers.sh"

# The deadline check is given, and what the whole command may take beyond it
# (its start, the configuration, the other mounts) on a slow emulated guest.
readonly DEADLINE=3 SLACK=6
load_image_modules
start_nfs_server_in_background
appliance_setup "program_timeout = 20"
wait_for_nfs_server
export PATH=$build/tools:$PATH

image=/vol1/public/images/health.iso
iso=/vol1/public/health-iso nfs=/vol1/public/health-nfs other=/vol1/public/health-other
must mkdir -p /run/health-content /vol1/public/images $iso $nfs $other
echo "an image to check" >/run/health-content/health.txt
must xorriso -as mkisofs -quiet -R -J -V ZELKHEALTH -o $image /run/health-content
chmod 0644 $image

failures=0
check() {   # check NAME COMMAND...: one case, in the summary's words
  local name=$1; shift
  if "$@"; then
    echo "[       OK ] $name"
  else
    echo "[  FAILED  ] $name"
    failures=$((failures + 1))
  fi
}
# health [ARGS...]: zelkmount check --json; its report in $report, its exit
# status in $status, its seconds in $took.
health() {
  local started=$EPOCHREALTIME
  report=$(zelkmount check --json --timeout $DEADLINE "$@")
  status=$?
  took=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  printf '  zelkmount check %s: status %s in %s s: %s\n' "$*" "$status" "$took" "$(jq -c . <<<"$report")"
}
health_of() { jq -r --arg mp "$1" '.[] | select(.mount_point == $mp) | .health' <<<"$report"; }
says() {   # says STATUS MOUNT_POINT HEALTH...: the last report
  local want=$1; shift
  [ "$status" = "$want" ] || { echo "  exit status $status, wanted $want"; return 1; }
  while [ $# -gt 0 ]; do
    [ "$(health_of "$1")" = "$2" ] || { echo "  $1: $(health_of "$1"), wanted $2"; return 1; }
    shift 2
  done
}
within_deadline() { awk -v t="$took" -v d=$DEADLINE -v s=$SLACK 'BEGIN { exit !(t < d + s) }'; }
# The probers are the command's forks, named as it is: gone once they are killed.
no_prober_left() {
  local i
  for i in $(seq 50); do pgrep -x zelkmount >/dev/null || return 0; sleep 0.1; done
  ps -o pid,stat,wchan:30,args -C zelkmount
  return 1
}
# set_export_fsid N: the server exports the folder under fsid N from now on.
set_export_fsid() {
  echo "$NFS_EXPORT *(rw,no_root_squash,no_subtree_check,insecure,fsid=$1)" >/etc/exports
  nsenter -t "$(nfs_server_pid)" -m -n exportfs -ra
}

check "add iso" zelkmount add iso $image $iso --actor admin
check "add nfs version 4" zelkmount add nfs $NFS_ADDR:$NFS_EXPORT $nfs --nfs-version 4 --actor admin

health
check "both mounted and answering: ok, exit status 0" says 0 $iso ok $nfs ok

must umount $iso
health $iso
check "an image unmounted: not mounted, exit status 4" says 4 $iso "not mounted"
must mount -t iso9660 -o ro,loop $image $other
health
check "the image mounted by hand on another folder: mounted elsewhere" says 4 $iso "mounted elsewhere" $nfs ok
must umount $other

set_export_fsid 2
health $nfs
check "the export under another fsid: stale" says 4 $nfs stale
set_export_fsid 1
health $nfs
check "  and ok again under its own" says 0 $nfs ok

# The server falls silent: every packet dropped, as a dead machine does. A
# stat on the hard mount blocks for good; the check must not.
drop_nfs_server
health $nfs
check "the server silent: unreachable, exit status 4" says 4 $nfs unreachable
check "  within the deadline of $DEADLINE s (+ $SLACK s)" within_deadline
health
check "all checked: unreachable and not mounted, within the deadline" eval \
    'says 4 $nfs unreachable $iso "not mounted" && within_deadline'
check "  the probers stuck on the dead server are killed" no_prober_left

umount -l -f $nfs
echo "health scenario: $failures failed"
[ "$failures" -eq 0 ]
