# Inside the guest: zelkmountd makes real mounts for users who are not root.
# Arguments: source tree, build tree.
#
# The service runs as root on the socket below the system root; then:
#   alice  iso  /vol1/homes/alice/svc-disc   her image, in her home, through the
#                                            socket by plain "zelkmount add iso"
#   alice  nfs4 /vol1/public/svc-alice       outside her home: refused (exit 3)
#   admin  nfs4 /vol1/public/svc-nfs         POST /v1/mounts with curl --unix-socket
set -u
src=$1 build=$2
. "$src/tests/appliance/lib/appliance.sh"
. "$src/tests/appliance/lib/servers.sh"

load_image_modules
start_nfs_server_in_background
appliance_setup
wait_for_nfs_server
export PATH=$build/tools:$PATH
socket=$APPLIANCE_ROOT/run/zelkmount/zelkmount.sock

must mkdir -p $APPLIANCE_ROOT/run/zelkmount
must zelkmount privilege set --iso-admin-only no --remote-admin-only no
"$build/service/zelkmountd" --socket $socket >/run/zelkmountd.log 2>&1 &
service_pid=$!
for _ in $(seq 100); do [ -S $socket ] && break; sleep 0.1; done
[ -S $socket ] || { cat /run/zelkmountd.log; echo "set-up failed: zelkmountd did not listen" >&2; exit 1; }

# as USER COMMAND...: run as that user, with the system root kept.
as() { local user=$1; shift; setpriv --reuid="$user" --regid="$user" --init-groups "$@"; }
# zm_as USER ARGS...: zelkmount as USER, its output in $out and shown, its status in $status.
zm_as() {
  local user=$1; shift
  out=$(as "$user" "$build/tools/zelkmount" "$@" 2>&1)
  status=$?
  printf '%s\n' "$out" | sed "s/^/  zelkmount $1 ($user): /"
  return $status
}
mounted() { findmnt -rn --mountpoint "$1" >/dev/null; }
status_is() { [ "$status" = "$1" ] || { echo "  exit status $status, wanted $1"; return 1; }; }

home=/vol1/homes/alice
image=$home/svc.iso
must mkdir -p /run/svc-content
echo "mounted by the service" >/run/svc-content/svc.txt
must xorriso -as mkisofs -quiet -R -J -V ZELKSVC -o $image /run/svc-content
must chown alice: $image
must as alice mkdir $home/svc-disc
must mkdir -p /vol1/public/svc-alice /vol1/public/svc-nfs

zm_as alice add iso $image $home/svc-disc
check "alice adds her image in her home through the socket (exit 0)" status_is 0
check "  it is mounted (findmnt) and reads" eval \
    'mounted $home/svc-disc && grep -q "mounted by the service" $home/svc-disc/svc.txt'
check "  stored with alice as its actor" eval \
    '[ "$(zelkmount list --json | jq -r --arg mp $home/svc-disc ".[] | select(.mount_point == \$mp) | .actor")" = alice ]'
zm_as alice list --json >/dev/null
check "  her listing (through the service) shows it" eval \
    '[ "$(jq -r ".[].mount_point" <<<"$out")" = "$home/svc-disc" ]'

# The home-folder rule is the remote kinds': her NFS mount outside her home.
zm_as alice add nfs $NFS_ADDR:$NFS_EXPORT /vol1/public/svc-alice
check "her NFS mount outside her home is refused (exit 3, ERR_ACCESS_DENIED)" eval \
    'status_is 3 && [[ $out == *"(ERR_ACCESS_DENIED)"* ]]'
check "  not mounted, not stored" eval \
    '! mounted /vol1/public/svc-alice && ! grep -q svc-alice $MOUNT_CONF'

answer=$(as admin curl -sS --max-time 120 --unix-socket $socket -H 'Content-Type: application/json' \
    -d "{\"type\":\"nfs\",\"source\":\"$NFS_ADDR:$NFS_EXPORT\",\"mount_point\":\"/vol1/public/svc-nfs\"}" \
    -w '\n%{http_code}' http://localhost/v1/mounts)
echo "  POST /v1/mounts (admin): $answer"
check "admin adds an NFS mount with curl: 201, mounted" eval \
    '[ "$(tail -n1 <<<"$answer")" = 201 ] && [ "$(head -n -1 <<<"$answer" | jq -r .mounted)" = true ]'
check "  it is mounted (findmnt) and reads the export" eval \
    'mounted /vol1/public/svc-nfs && grep -q "served over nfs" /vol1/public/svc-nfs/from-server.txt'

zm_as alice umount $home/svc-disc
check "alice unmounts her mount through the socket" eval 'status_is 0 && ! mounted $home/svc-disc'
zm_as alice umount /vol1/public/svc-nfs
check "  but not admin's (exit 3), which stays mounted" eval 'status_is 3 && mounted /vol1/public/svc-nfs'
answer=$(as admin curl -sS --max-time 60 --unix-socket $socket -H 'Content-Type: application/json' \
    -d '{"mount_point":"/vol1/public/svc-nfs"}' -w '\n%{http_code}' http://localhost/v1/mounts/umount)
check "admin unmounts the NFS mount with curl" eval \
    '[ "$(tail -n1 <<<"$answer")" = 200 ] && ! mounted /vol1/public/svc-nfs'

kill $service_pid
wait $service_pid
ended=$?
check "zelkmountd ends on SIGTERM (exit 0)" eval '[ $ended -eq 0 ]'
echo "service scenario: $failures failed"
[ "$failures" -eq 0 ]
