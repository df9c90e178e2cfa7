#!/usr/bin/env bash
# The browser tier: zelkmountd with its administration page on loopback, over
# a private system root with stand-in mount programs (scripts/try-root.sh),
# logins through a test PAM stack (pam_wrapper with pam_matrix), and the page
# driven in a headless Chromium by page_test.py.
#   run-page-test.sh SOURCE_DIR ZELKMOUNTD [BUILD_DIR]
# The accessibility audit's axe-core comes from the npm registry into
# BUILD_DIR/browser-axe (installed here when it is not there yet); the
# screenshots of each view go to BUILD_DIR/browser-screenshots.
# Exit 77 (skipped) with the reason when Chromium, its driver, selenium,
# npm or pam_wrapper is missing (scripts/install-deps.sh browser build).
set -uo pipefail
src=$1 zelkmountd=$2 build=${3:-$(dirname "$(dirname "$2")")}
python=/usr/bin/python3
pam_wrapper=/usr/lib/x86_64-linux-gnu/libpam_wrapper.so
pam_matrix=/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so

skip() { echo "browser tier: skipped: $*"; exit 77; }
command -v chromium >/dev/null || skip "no chromium (Debian package chromium)"
command -v chromedriver >/dev/null || skip "no chromedriver (Debian package chromium-driver)"
"$python" -c 'import selenium' 2>/dev/null || skip "no selenium for $python (Debian package python3-selenium)"
[ -r "$pam_wrapper" ] && [ -r "$pam_matrix" ] || skip "no pam_wrapper (Debian package libpam-wrapper)"

axe=$build/browser-axe/node_modules/axe-core/axe.min.js
if [ ! -r "$axe" ]; then
  command -v npm >/dev/null || skip "no npm for axe-core (Debian package npm)"
  timeout 120 npm install --no-save --no-audit --no-fund --prefix "$build/browser-axe" axe-core@4 >/dev/null ||
    { echo "FAILED: npm could not install axe-core@4 into $build/browser-axe"; exit 1; }
fi
shots=$build/browser-screenshots
mkdir -p "$shots" && rm -f -- "$shots"/*.png

unset ZELKMOUNT_ROOT
work=$(mktemp -d /tmp/zelkpage-XXXXXX) || exit 1
service_pid=
cleanup() {
  [ -z "$service_pid" ] || { kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null; }
  rm -rf -- "$work"
}
trap cleanup EXIT
dir=$work/share
"$src/scripts/try-root.sh" "$dir" >/dev/null || exit 1
root=$dir/system
admin=$(id -un)
# An NFS server that refuses one export, as a real one would say it.
cat >"$root/usr/sbin/mount.nfs" <<STAND_IN
#!/bin/bash
# A stand-in: the export of 192.0.2.66 is refused; any other is "mounted".
table=$(printf '%q' "$root/proc/mounts")
echo "(stand-in) \$0 \$*" >&2
case "\$1" in 192.0.2.66:*) echo "mount.nfs: access denied by server while mounting \$1" >&2; exit 32 ;; esac
printf '%s %s nfs rw 0 0\n' "\$1" "\$2" >>"\$table"
STAND_IN
# The watch stays off until the last step turns it on, so that no pass of it
# acts beside the steps before.
printf '[general]\nwatch_interval = 0\n' >"$root/usr/zelk/etc/mount.conf"
# A second user, who is not an administrator, with a home of their own.
mkdir -p "$dir/home-viewer"
printf 'viewer:x:4321:4321:viewer:%s:/bin/sh\n' "$dir/home-viewer" >>"$root/etc/passwd"

password=Page-Test-Pw-1
mkdir -p "$work/pam.d"
printf '%s:%s:zelkmount\nviewer:%s:zelkmount\n' "$admin" "$password" "$password" >"$work/passdb"
printf 'auth required %s passdb=%s\naccount required %s passdb=%s\n' \
    "$pam_matrix" "$work/passdb" "$pam_matrix" "$work/passdb" >"$work/pam.d/zelkmount"

port=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'enabled = yes\naddress = 127.0.0.1\nport = %s\n' "$port" >"$root/usr/zelk/etc/zelkmountd.conf"

# The wrapper opens libpam with RTLD_DEEPBIND unless its switch (of this name) says not to;
# the sanitizers cannot work with it.
ZELKMOUNT_ROOT=$root LD_PRELOAD=$pam_wrapper PAM_WRAPPER=1 PAM_WRAPPER_SERVICE_DIR=$work/pam.d \
UID_WRAPPER_DISABLE_DEEPBIND=1 \
ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 \
  "$zelkmountd" --socket "$work/zelkmount.sock" --web-root "$src/service/web" 2>"$work/service.log" &
service_pid=$!
for _ in $(seq 100); do
  "$python" -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null && break
  kill -0 "$service_pid" 2>/dev/null || { echo "zelkmountd ended:"; cat "$work/service.log"; exit 1; }
  sleep 0.1
done

status=0
ZELK_PAGE_URL=http://127.0.0.1:$port/ ZELK_ADMIN=$admin ZELK_PASSWORD=$password ZELK_SHARE=$dir \
ZELK_AXE=$axe ZELK_SCREENSHOTS=$shots \
  timeout 240 "$python" "$src/tests/browser/page_test.py" || status=$?
[ "$status" -ne 124 ] || echo "FAILED: the browser test did not end within 240 s"
if grep -q -- "$password" "$work/service.log"; then
  echo "FAILED: the service logged a password"
  status=1
fi
[ "$status" -eq 0 ] || { echo "--- zelkmountd said:"; cat "$work/service.log"; }
exit "$status"
