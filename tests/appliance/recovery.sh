# Inside the guest: zelkmountd's watch repairs real mounts with no command run.
# Arguments: source tree, build tree.
#
# The service runs as root on the socket below the system root, as the service
# scenario starts it, with watch_interval = INTERVAL. Mounts (admin's, /vol1):
#   nfs4 /vol1/public/rec-nfs    automatic; held by a process (its working folder
#                                and an open file); its server falls silent (every
#                                packet dropped) and comes back; then it is made
#                                stale (re-exported under another fsid)
#   cifs /vol1/public/rec-cifs   automatic; its server (smbd) is stopped, then started again
#   iso  /vol1/public/rec-iso    never touched: the same mount from start to end
# Each wait has a deadline of its own; what the events said is printed.
set -u
src=$1 build=$2
. "$src/tests/appliance/lib/appliance.sh"
. "$src/tests/appliance/lib/servers.sh"

readonly INTERVAL=3
# A pass under way when the server returns runs to its end first: a health
# check (5 s) and a probe (2 s) of the dead server, then the slack of a slow
# emulated guest.
readonly PASS_S=7 SLACK_S=5
readonly BACK_WITHIN_S=$((2 * INTERVAL + PASS_S + SLACK_S))

load_image_modules
start_nfs_server_in_background
appliance_setup "cifs_version = default" "cifs_umount_flags = -f" "program_timeout = 20"
wait_for_nfs_server
start_samba_server
export PATH=$build/tools:$PATH
socket=$APPLIANCE_ROOT/run/zelkmount/zelkmount.sock
nfs=/vol1/public/rec-nfs cifs=/vol1/public/rec-cifs iso=/vol1/public/rec-iso
image=/vol1/public/images/rec.iso

must mkdir -p $APPLIANCE_ROOT/run/zelkmount /run/rec-content /vol1/public/images $nfs $cifs $iso
echo "an image the watch leaves alone" >/run/rec-content/rec.txt
must xorriso -as mkisofs -quiet -R -J -V ZELKREC -o $image /run/rec-content
chmod 0644 $image
must zelkmount add nfs $NFS_ADDR:$NFS_EXPORT $nfs --nfs-version 4 --auto --actor admin
must zelkmount add cifs //$SMB_ADDR/$SMB_SHARE $cifs --account $SMB_USER --password-stdin --auto --actor admin \
    <<<"$SMB_PASSWORD"
must zelkmount add iso $image $iso --actor admin
# The watch's interval, in the general section of the configuration.
if grep -q '^\[general\]$' $MOUNT_CONF; then
  must sed -i "/^\[general\]\$/a watch_interval = $INTERVAL" $MOUNT_CONF
else
  must sed -i "1i [general]\nwatch_interval = $INTERVAL" $MOUNT_CONF
fi

"$build/service/zelkmountd" --socket $socket >/run/zelkmountd.log 2>&1 &
service_pid=$!
for _ in $(seq 100); do [ -S $socket ] && break; sleep 0.1; done
[ -S $socket ] || { cat /run/zelkmountd.log; echo "set-up failed: zelkmountd did not listen" >&2; exit 1; }

as() { local user=$1; shift; setpriv --reuid="$user" --regid="$user" --init-groups "$@"; }
mounted() { findmnt -rn --mountpoint "$1" >/dev/null; }
# mount_id MOUNT_POINT: the kernel's id of the mount there; another id is another mount.
mount_id() { awk -v mp="$1" '$5 == mp { print $1 }' /proc/self/mountinfo; }
answers() { timeout 3 cat "$1/from-server.txt" >/dev/null 2>&1; }
# events_of MOUNT_POINT: the "what" of its events, oldest first, one a line, asked as admin.
events_of() {
  as admin curl -sS --max-time 10 --unix-socket $socket "http://localhost/v1/events?mount_point=$1" |
      jq -r '.[] | .what'
}
show_events() { echo "  events of $1: $(events_of "$1" | paste -sd ',' | sed 's/,/, /g')"; }
# told MOUNT_POINT WHAT: an event WHAT of the mount came after the first $2 events.
told_since() { events_of "$1" | tail -n +"$(($2 + 1))" | grep -qxF "$3"; }
event_count() { events_of "$1" | wc -l; }
# within SECONDS COMMAND...: COMMAND succeeds before SECONDS pass; $took says when.
within() {
  local seconds=$1; shift
  local started=$EPOCHREALTIME
  while :; do
    if "$@"; then
      took=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
      return 0
    fi
    awk -v a="$started" -v b="$EPOCHREALTIME" -v s="$seconds" 'BEGIN { exit !(b - a > s) }' && break
    sleep 0.2
  done
  took=">$seconds"
  return 1
}
restore_nfs_server() {
  must ip netns exec nfs-srv tc qdisc del dev nfs1 root
  must ip netns exec nfs-srv tc qdisc del dev nfs1 ingress
}
set_export_fsid() {
  echo "$NFS_EXPORT *(rw,no_root_squash,no_subtree_check,insecure,fsid=$1)" >/etc/exports
  nsenter -t "$(nfs_server_pid)" -m -n exportfs -ra
}

# The first NFS version 4 open waits out the server's grace period (up to 8 s).
check "all three mounted and answering (within 20 s)" within 20 eval 'answers $nfs && answers $cifs && mounted $iso'
iso_id=$(mount_id $iso)

# ---- a silent NFS server, back again; a process holds the mount throughout ----
(cd $nfs && exec 3<from-server.txt && exec sleep 600) &
holder=$!
seen=$(event_count $nfs)
drop_nfs_server
check "the silent server is told of: \"server unreachable\" (within $BACK_WITHIN_S s)" \
    within $BACK_WITHIN_S told_since $nfs "$seen" "server unreachable"
echo "  told in $took s"
nfs_id=$(mount_id $nfs)
check "  the mount is left as it is meanwhile" eval '[ -n "$nfs_id" ] && mounted $nfs'
sleep $((2 * INTERVAL))   # passes that find it still silent
check "  and still is, a few passes later (the same mount)" eval '[ "$(mount_id $nfs)" = "$nfs_id" ]'
seen=$(event_count $nfs)
restore_nfs_server
check "the server back: the mount answers and the watch says so within $BACK_WITHIN_S s" \
    within $BACK_WITHIN_S eval 'answers $nfs && told_since $nfs "$seen" "server back"'
echo "  back in $took s (interval $INTERVAL s)"
show_events $nfs
check "  the process that held it is alive and still reads its open file" eval \
    'kill -0 $holder && [ -n "$(cat /proc/$holder/fd/3)" ]'
check "  never forced off: the same mount, no unmount told" eval \
    '[ "$(mount_id $nfs)" = "$nfs_id" ] && ! events_of $nfs | grep -qx unmounted'
kill $holder 2>/dev/null
wait $holder 2>/dev/null

# ---- a stale NFS mount, held by a process: the export under another fsid ----
(cd $nfs && exec sleep 600) &
holder=$!
seen=$(event_count $nfs)
set_export_fsid 2
# The client learns of the new fsid when it next asks the server (its
# attribute cache decides when): the watch's bound runs from then.
stale_seen() {
  told_since $nfs "$seen" "found stale" || timeout 3 stat $nfs/from-server.txt 2>&1 | grep -q 'Stale file handle'
}
check "the client sees the mount stale (within 60 s)" within 60 stale_seen
echo "  stale in $took s"
check "  it is found, unmounted and mounted again within $BACK_WITHIN_S s of that" \
    within $BACK_WITHIN_S eval 'told_since $nfs "$seen" "mounted again" && answers $nfs'
echo "  recovered in $took s"
show_events $nfs
check "  it is another mount now, and it answers" eval '[ "$(mount_id $nfs)" != "$nfs_id" ] && answers $nfs'
check "  the events tell the story: found stale, then mounted again" eval \
    'events_of $nfs | tail -n +$((seen + 1)) | grep -qx "found stale"'
check "  the process that held it was never killed (a lazy unmount, never a forced one)" kill -0 $holder
kill $holder 2>/dev/null
wait $holder 2>/dev/null

# ---- a CIFS server that stops and starts again ----
seen=$(event_count $cifs)
smbd_pids=$(ip netns exec smb-srv pgrep -x smbd | paste -sd ' ')
# shellcheck disable=SC2086
kill $smbd_pids
check "the stopped CIFS server is told of: \"server unreachable\" (within $BACK_WITHIN_S s)" \
    within $BACK_WITHIN_S told_since $cifs "$seen" "server unreachable"
echo "  told in $took s"
seen=$(event_count $cifs)
must ip netns exec smb-srv smbd -D -s $SMB_CONF
check "  started again: the share answers and the watch says so within $BACK_WITHIN_S s" \
    within $BACK_WITHIN_S eval 'answers $cifs && told_since $cifs "$seen" "server back"'
echo "  back in $took s"
show_events $cifs

check "nothing else was touched: the image is the same mount, with no events" eval \
    '[ "$(mount_id $iso)" = "$iso_id" ] && [ "$(event_count $iso)" -eq 0 ]'
check "the metrics count the recovery and the probes" eval \
    'as admin curl -sS --max-time 30 --unix-socket $socket http://localhost/v1/metrics >/run/metrics.txt &&
     awk "\$1 == \"zelkmount_recoveries_made_total\" && \$2 >= 1 { r = 1 }
          \$1 == \"zelkmount_server_probes_total\" && \$2 >= 1 { p = 1 } END { exit !(r && p) }" /run/metrics.txt'

kill $service_pid
wait $service_pid
ended=$?
check "zelkmountd ends on SIGTERM (exit 0)" eval '[ $ended -eq 0 ]'
[ "$failures" -eq 0 ] || { echo "--- zelkmountd said:"; cat /run/zelkmountd.log; }
umount -l $nfs $cifs $iso 2>/dev/null
echo "recovery scenario: $failures failed"
[ "$failures" -eq 0 ]
