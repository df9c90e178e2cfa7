# Inside the guest: zelkmountd makes real mounts for users who are not root.
# Arguments: source tree, build tree.
#
# The service runs as root on the socket below the system root; then:
#   alice  iso  /vol1/homes/alice/svc-disc   her image, in her home, through the
#                                            socket by plain "zelkmount add iso"
#   alice  nfs4 /vol1/public/svc-alice       outside her home: refused (exit 3)
#   admin  nfs4 /vol1/public/svc-nfs         POST /v1/mounts with curl --unix-socket
#   admin  nfs4 /vol1/public/web-nfs         the administration page on 127.0.0.1:8089,
#                                            enabled by its settings file: a login
#                                            through PAM with admin's own password
#                                            (a wrong one refused), then POST
#                                            /v1/mounts with the cookie and the
#                                            X-CSRF-Token, and its umount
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
# The page: its settings file enables it on loopback; a login asks PAM for the
# service "zelkmount", whose file PAM reads from /etc/pam.d (the guest's /etc is
# the host's under a writable overlay, so the file goes there as the package
# puts it); admin gets a real password in the guest's /etc/shadow.
port=8089
page=http://127.0.0.1:$port
admin_password='Quiet harbour, 7 lights'
printf 'enabled = yes\naddress = 127.0.0.1\nport = %s\n' $port >$APPLIANCE_ROOT/usr/zelk/etc/zelkmountd.conf
must install -m 0644 "$src/packaging/pam.d/zelkmount" /etc/pam.d/zelkmount
printf 'admin:%s\n' "$admin_password" | must chpasswd
# Without the file PAM would take the stack "other", which on Debian is the same
# common stacks: here "other" refuses everyone, so a login that passes went
# through /etc/pam.d/zelkmount.
printf 'auth required pam_deny.so\naccount required pam_deny.so\n' >/etc/pam.d/other
"$build/service/zelkmountd" --socket $socket --web-root "$src/service/web" >/run/zelkmountd.log 2>&1 &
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
must mkdir -p /vol1/public/svc-alice /vol1/public/svc-nfs /vol1/public/web-nfs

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

# ---- the administration page over loopback TCP ----
# curl runs as bob, a user who is no administrator: over TCP the caller is the
# session's user, whoever runs the client.
jar=/tmp/page-cookies
must as bob touch $jar
# page_call ARGS...: curl as bob with the cookie jar; the body in $body, the status in $code.
page_call() {
  local answer
  answer=$(as bob curl -sS --max-time 120 -b $jar -c $jar -H 'Content-Type: application/json' \
      -w '\n%{http_code}' "$@")
  code=$(tail -n1 <<<"$answer")
  body=$(head -n -1 <<<"$answer")
  echo "  $code $body"
}
has_session_cookie() { grep -q zelkmount_session $jar; }
check "the page listens on $page, as its settings say" grep -qF "the administration page on $page" /run/zelkmountd.log

page_call -d '{"user":"admin","password":"Quiet harbour, 7 lightz"}' $page/v1/login
check "a wrong password is refused (401 LOGIN_FAILED), no session, the password not echoed" eval \
    '[ "$code" = 401 ] && [ "$(jq -r .error <<<"$body")" = LOGIN_FAILED ] && ! has_session_cookie &&
     [[ $body != *harbour* ]]'
page_call -d '{"type":"nfs","source":"'$NFS_ADDR:$NFS_EXPORT'","mount_point":"/vol1/public/web-nfs"}' $page/v1/mounts
check "  and without a session nothing is added (401 NOT_LOGGED_IN)" eval \
    '[ "$code" = 401 ] && ! mounted /vol1/public/web-nfs'

login=$(jq -nc --arg password "$admin_password" '{user: "admin", password: $password}')
page_call -d "$login" $page/v1/login
csrf=$(jq -r '.csrf_token // empty' <<<"$body")
check "admin logs in through PAM with her password: a session and its CSRF token" eval \
    '[ "$code" = 200 ] && [ "$(jq -r .user,.administrator <<<"$body" | paste -sd " ")" = "admin true" ] &&
     [ -n "$csrf" ] && has_session_cookie'
nfs_add='{"type":"nfs","source":"'$NFS_ADDR:$NFS_EXPORT'","mount_point":"/vol1/public/web-nfs"}'
page_call -d "$nfs_add" $page/v1/mounts
check "  an add without the X-CSRF-Token is refused (403 CSRF_TOKEN), nothing mounted" eval \
    '[ "$code" = 403 ] && [ "$(jq -r .error <<<"$body")" = CSRF_TOKEN ] && ! mounted /vol1/public/web-nfs'
page_call -H "X-CSRF-Token: $csrf" -d "$nfs_add" $page/v1/mounts
check "  with it, her NFS mount over http: 201, mounted" eval \
    '[ "$code" = 201 ] && [ "$(jq -r .mounted <<<"$body")" = true ]'
check "  it is mounted (findmnt), reads the export, stored with admin as its actor" eval \
    'mounted /vol1/public/web-nfs && grep -q "served over nfs" /vol1/public/web-nfs/from-server.txt &&
     [ "$(zelkmount list --json | jq -r ".[] | select(.mount_point == \"/vol1/public/web-nfs\") | .actor")" = admin ]'
page_call -H "X-CSRF-Token: $csrf" -d '{"mount_point":"/vol1/public/web-nfs"}' $page/v1/mounts/umount
check "  and unmounts it over http (200), no longer mounted" eval \
    '[ "$code" = 200 ] && ! mounted /vol1/public/web-nfs'
check "the service logged no password" eval '! grep -q harbour /run/zelkmountd.log'

kill $service_pid
wait $service_pid
ended=$?
check "zelkmountd ends on SIGTERM (exit 0)" eval '[ $ended -eq 0 ]'
echo "service scenario: $failures failed"
[ "$failures" -eq 0 ]
