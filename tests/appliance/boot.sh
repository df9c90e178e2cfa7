# Inside a guest that booted systemd as process 1 (guest-run --disk --systemd,
# driven by boot-run, one boot per phase on the same persistent disk).
# Arguments: source tree, build tree, phase. Only what the Debian packages of
# BUILD/packages installed runs; the scenario's own units start the servers.
#
#   install  dpkg -i of the four packages, their units enabled; the appliance's
#            users, volume and shared folders (/vol1 lives on the disk); the
#            server units; with the installed command: automatic mounts of an
#            image, NFS versions 3 and 4 and CIFS, and one image not automatic;
#            then a real "systemctl reboot" (live servers, mounts up)
#   reboot   the boot pass of the installed unit mounted every automatic mount
#            ("connected"), forgot the other, ran no notifier; its unit is clean
#            and its journal holds the pass's lines; mount.conf holds what it
#            held before the reboot (less the forgotten mount), no temporary
#            file; zelkmountd from its unit serves alice and admin; then both
#            servers fall silent and the guest powers off
#   silent   the Samba server is silent from the start: multi-user.target comes
#            as soon as without it, the other mounts are mounted, the pass ends
#            by its deadline with the one failure told and the notifier run
#            once; then everything is unmounted and the guest powers off (the
#            shutdown without mounts)
set -u
src=$1 build=$2 phase=$3
. "$src/tests/appliance/lib/appliance.sh"
. "$src/tests/appliance/lib/servers.sh"
# The installed programs use the system's own paths: no system root here.
unset ZELKMOUNT_ROOT LD_LIBRARY_PATH
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
readonly STATE=/var/lib/zelk-boot          # the scenario's notes across boots (the /var overlay is on the disk)
readonly CONF_DIR=/usr/zelk/etc SYS_NOTIFY_LOG=/run/zelkhoxnotify.log
readonly PASS_UNIT=zelkmount-mount-all.service
auto_mounts=(/vol1/public/boot-iso /vol1/public/boot-nfs4 /vol1/public/boot-nfs3 /vol1/public/boot-cifs)
once=/vol1/public/boot-once
image=/vol1/public/images/boot.iso

phase() { echo "---- $phase: $1 ($SECONDS s)"; }
mounted() { findmnt -rn --mountpoint "$1" >/dev/null; }
all_mounted() { local mp; for mp; do mounted "$mp" || { echo "  $mp is not mounted"; return 1; }; done; }
status_of() { zelkmount list --json | jq -r --arg mp "$1" '.[] | select(.mount_point == $mp) | .status'; }
all_connected() {
  local mp
  for mp; do [ "$(status_of "$mp")" = connected ] || { echo "  $mp: $(status_of "$mp")"; return 1; }; done
}
# wait_for SECONDS COMMAND...: until the command succeeds, at most SECONDS.
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -lt $deadline ] || return 1; sleep 0.5; done
}
pass_ended() { [ "$(systemctl show -P ActiveState $PASS_UNIT)" != activating ]; }
# Seconds from the kernel's start to multi-user.target, as systemd recorded it.
multi_user_seconds() {
  awk -v us="$(systemctl show -P ActiveEnterTimestampMonotonic multi-user.target)" 'BEGIN { printf "%.1f", us / 1e6 }'
}
# The pass's figures from systemd: when it started and ended, seconds since boot.
unit_seconds() {
  awk -v us="$(systemctl show -P "$2" "$1")" 'BEGIN { printf "%.1f", us / 1e6 }'
}

# ---- the server units: the servers start before the network is online ----
install_server_units() {
  local kind
  for kind in nfs smb; do
    cat >/etc/systemd/system/zelk-$kind-server.service <<UNIT
[Unit]
Description=The scenario's $kind server, in its own network namespace
# The servers are the appliance's network: they are up before it is online.
Before=network-online.target
After=local-fs.target

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/usr/bin/bash $src/tests/appliance/boot-servers.sh start $kind
# The network goes away with the unit: a mount still on it afterwards would hang.
ExecStop=/usr/bin/bash $src/tests/appliance/boot-servers.sh stop $kind
TimeoutStartSec=120

[Install]
WantedBy=network-online.target multi-user.target
UNIT
  done
}

system_setup() {
  must mkdir -p $CONF_DIR /usr/zelk/bin $STATE /.disk/vol1 /vol1
  # The volume lives on the persistent disk, mounted as an appliance mounts its
  # volumes: from fstab, before local-fs.target.
  grep -q ' /vol1 ' /etc/fstab || echo '/.disk/vol1 /vol1 none bind 0 0' >>/etc/fstab
  must systemctl daemon-reload
  must systemctl start vol1.mount
  # The notifier stays a stand-in: it logs its arguments, one run per line.
  printf '#!/bin/sh\necho "$*" >>%s\n' "$SYS_NOTIFY_LOG" >/usr/zelk/bin/zelkhoxnotify
  must chmod 0755 /usr/zelk/bin/zelkhoxnotify
  printf '%s\n' "cifs_version = default" "cifs_umount_flags = -f" "program_timeout = 8" >/etc/zelkinfo.conf
  echo "/vol1/exported *(rw,no_subtree_check)" >/etc/exports_zelk
  lay_out_volume_and_users $CONF_DIR
  must mkdir -p /vol1/public/images
}

# conf_files: the configuration folder's names, so that a leftover is seen.
conf_files() { (cd $CONF_DIR && ls -A | sort); }

phase_install() {
  local version debs=() package
  version=$(tr -d ' \t\n' <"$src/VERSION")
  for package in libzelkmount1 libzelkmount-dev zelkmount zelkmountd; do
    debs+=("$build/packages/${package}_${version}_$(dpkg --print-architecture).deb")
    [ -f "${debs[-1]}" ] || { echo "boot: skipped: no ${debs[-1]} (scripts/build-packages.sh builds it)"; exit 77; }
  done
  # The build machine's own units below /usr/local would come before the packages'.
  rm -f /usr/local/lib/systemd/system/zelkmount*.service /var/lib/man-db/auto-update
  phase "dpkg -i"
  check "dpkg -i installs the four packages" dpkg -i "${debs[@]}"
  check "systemctl enable of the packages' units" systemctl enable $PASS_UNIT zelkmountd.service
  check "  both enabled, from the packages' files" eval '
    [ "$(systemctl is-enabled $PASS_UNIT)" = enabled ] && [ "$(systemctl is-enabled zelkmountd.service)" = enabled ] &&
    [ "$(systemctl show -P FragmentPath $PASS_UNIT)" = /lib/systemd/system/$PASS_UNIT ] &&
    dpkg -S /lib/systemd/system/$PASS_UNIT /lib/systemd/system/zelkmountd.service >/dev/null'
  phase "the appliance"
  system_setup
  install_server_units
  must systemctl daemon-reload
  check "the server units enabled and started" eval '
    systemctl enable zelk-nfs-server.service zelk-smb-server.service 2>/dev/null &&
    timeout 120 systemctl start zelk-nfs-server.service zelk-smb-server.service'
  load_modules loop isofs udf
  must mkdir -p /run/boot-content "${auto_mounts[@]}" $once
  echo "read after a reboot" >/run/boot-content/boot.txt
  must xorriso -as mkisofs -quiet -R -J -V ZELKBOOT -o $image /run/boot-content
  must chmod 0644 $image
  phase "mounts added with the installed command"
  local nfs=$NFS_ADDR:$NFS_EXPORT
  check "privilege set lets everyone mount" zelkmount privilege set --iso-admin-only no --remote-admin-only no
  check "add iso, automatic" zelkmount add iso $image /vol1/public/boot-iso --actor admin --auto
  check "add nfs version 4, automatic" timeout 60 zelkmount add nfs $nfs /vol1/public/boot-nfs4 --nfs-version 4 --actor admin --auto
  check "add nfs version 3, automatic" timeout 60 zelkmount add nfs $nfs /vol1/public/boot-nfs3 --nfs-version 3 --options nolock --actor admin --auto
  check "add cifs, automatic" timeout 60 zelkmount add cifs //$SMB_ADDR/$SMB_SHARE /vol1/public/boot-cifs \
      --account $SMB_USER --password-stdin --actor admin --auto <<<"$SMB_PASSWORD"
  check "add iso, not automatic" zelkmount add iso $image $once --actor admin
  check "all five mounted" all_mounted "${auto_mounts[@]}" $once
  # As at every boot from now on: the pass's unit is active, so that the
  # shutdown's ExecStop unmounts them.
  check "the boot pass's unit starts: everything is mounted already" eval '
    timeout 120 systemctl start $PASS_UNIT && [ "$(systemctl show -P ActiveState $PASS_UNIT)" = active ]'
  must cp $CONF_DIR/mount.conf $STATE/mount.conf.before
  conf_files >$STATE/conf-files.before
  echo reboot >"$GUEST_RUN/end"
}

as_user() { local user=$1; shift; setpriv --reuid="$user" --regid="$user" --init-groups "$@"; }

# zelkmountd as its installed unit runs it: every hardening setting in force.
service_checks() {
  phase "zelkmountd from its unit"
  local socket=/run/zelkmount/zelkmount.sock pid home=/vol1/homes/alice
  check "zelkmountd is active, started by its unit at boot" eval '
    wait_for 30 test -S $socket && [ "$(systemctl show -P ActiveState zelkmountd.service)" = active ]'
  pid=$(systemctl show -P MainPID zelkmountd.service)
  grep -E '^(NoNewPrivs|Seccomp|CapBnd):' /proc/$pid/status | sed 's/^/  zelkmountd: /'
  check "  under its unit's hardening: no new privileges, a system call filter, its bounding set" eval '
    grep -qx "NoNewPrivs:[[:space:]]*1" /proc/$pid/status && grep -qx "Seccomp:[[:space:]]*2" /proc/$pid/status &&
    [ "$(grep "^CapBnd:" /proc/$pid/status | awk "{ print \$2 }")" != "$(grep "^CapBnd:" /proc/1/status | awk "{ print \$2 }")" ]'
  local exposure
  exposure=$(systemd-analyze security --no-pager zelkmountd.service 2>&1)
  printf '%s\n' "$exposure" | sed 's/^/  /'
  local score
  score=$(sed -n 's/.*Overall exposure level for zelkmountd.service: \([0-9.]*\).*/\1/p' <<<"$exposure")
  echo "security figure: systemd-analyze security zelkmountd.service: ${score:-none}"
  # 4.7: what the unit gives up without a mount namespace of its own (see its
  # comment: in one, the service's mounts would never reach anybody else).
  check "  its exposure is no worse than the unit's 4.7" eval '[ -n "$score" ] && awk -v s="$score" "BEGIN { exit !(s <= 4.7) }"'
  must cp $image $home/boot.iso
  must chown alice: $home/boot.iso
  must setpriv --reuid=alice --regid=alice --init-groups mkdir -p $home/boot-disc
  check "alice, who is not root, mounts her image in her home through the socket" eval '
    as_user alice timeout 60 zelkmount add iso $home/boot.iso $home/boot-disc && mounted $home/boot-disc &&
    grep -q "read after a reboot" $home/boot-disc/boot.txt &&
    [ "$(zelkmount list --json | jq -r ".[] | select(.mount_point == \"$home/boot-disc\") | .actor")" = alice ]'
  check "  and unmounts it" eval 'as_user alice timeout 60 zelkmount umount $home/boot-disc && ! mounted $home/boot-disc'
  must mkdir -p /vol1/public/boot-svc-nfs
  local answer
  answer=$(as_user admin curl -sS --max-time 120 --unix-socket $socket -H 'Content-Type: application/json' \
      -d "{\"type\":\"nfs\",\"source\":\"$NFS_ADDR:$NFS_EXPORT\",\"mount_point\":\"/vol1/public/boot-svc-nfs\"}" \
      -w '\n%{http_code}' http://localhost/v1/mounts)
  echo "  POST /v1/mounts (admin): $answer"
  check "admin mounts an NFS export through the socket: 201, mounted, read" eval '
    [ "$(tail -n1 <<<"$answer")" = 201 ] && mounted /vol1/public/boot-svc-nfs &&
    grep -q "served over nfs" /vol1/public/boot-svc-nfs/from-server.txt'
  answer=$(as_user admin curl -sS --max-time 60 --unix-socket $socket -H 'Content-Type: application/json' \
      -d '{"mount_point":"/vol1/public/boot-svc-nfs"}' -w '\n%{http_code}' http://localhost/v1/mounts/umount)
  check "  and unmounts it" eval '[ "$(tail -n1 <<<"$answer")" = 200 ] && ! mounted /vol1/public/boot-svc-nfs'
  [ -f /lib/systemd/system/zelkmountd.socket ] && socket_checks
}

# With its socket held by systemd (zelkmountd.socket): a restart during a burst
# of requests loses no client, and the library's messages carry the mount point.
socket_checks() {
  phase "zelkmountd restarted during a burst of requests"
  local i pids=() lost=0
  for i in $(seq 40); do
    as_user alice timeout 60 zelkmount list --json >/run/burst.$i 2>&1 &
    pids+=($!)
    [ "$i" -eq 10 ] && systemctl restart zelkmountd.service &
    sleep 0.05
  done
  for i in "${!pids[@]}"; do wait "${pids[$i]}" || { lost=$((lost + 1)); sed 's/^/  lost: /' /run/burst.$((i + 1)); }; done
  echo "  40 requests, zelkmountd restarted after the tenth: $lost without an answer"
  check "a restart during a burst loses no client" eval '[ $lost -eq 0 ] && systemctl is-active zelkmountd.service'
  # A mount the library refuses logs why, with its mount point as a field.
  local home=/vol1/homes/alice
  echo "not an image" >$home/not-an-image.iso
  chown alice: $home/not-an-image.iso
  as_user alice mkdir -p $home/boot-bad
  as_user alice timeout 60 zelkmount add iso $home/not-an-image.iso $home/boot-bad 2>&1 | sed 's/^/  zelkmount add: /'
  # journald takes in what it is sent on its own time: a few seconds at most.
  local said=
  for i in $(seq 50); do
    said=$(journalctl -b -u zelkmountd.service MOUNT_POINT=$home/boot-bad --no-pager -o cat)
    [ -n "$said" ] && break
    sleep 0.2
  done
  sed 's/^/  journal: /' <<<"$said"
  [ -n "$said" ] || journalctl -b --no-pager -o verbose | grep -B30 -A5 'MESSAGE=.*not-an-image' | head -120 | sed 's/^/  journal: /'
  check "journalctl -u zelkmountd MOUNT_POINT=... finds the library's messages" eval '[ -n "$said" ]'
}

# shutdown_unmounted MOUNT_POINT...: the last boot's shutdown unmounted each
# (or detached it), as its unit's ExecStop told the journal.
shutdown_unmounted() {
  local said mp
  said=$(journalctl -b -1 -u $PASS_UNIT --no-pager -o cat 2>/dev/null)
  phase "the last shutdown, as the journal tells it"
  printf '%s\n' "$said" | grep -v '^mounted ' | sed 's/^/  journal -b -1: /'
  # How long the unit's ExecStop took, in systemd's own words and times.
  journalctl -b -1 -u $PASS_UNIT --no-pager -o short-monotonic 2>/dev/null |
      grep -E 'Stopping|Deactivated|Stopped|detached' | sed 's/^/  journal -b -1: /'
  for mp; do
    check "  the shutdown unmounted $mp" grep -qx "unmounted $mp" <<<"$said"
  done
}

# journal_tells_the_pass TEXT: a line for each automatic mount and one for the forgotten one.
journal_tells_the_pass() {
  local mp
  for mp in "${auto_mounts[@]}"; do
    grep -qx "mounted $mp" <<<"$1" || { echo "  no line for $mp"; return 1; }
  done
  grep -q "^forgot $once: " <<<"$1" || { echo "  no line for $once"; return 1; }
}

phase_reboot() {
  shutdown_unmounted "${auto_mounts[@]}" $once
  phase "the boot pass"
  check "the boot pass ends" wait_for 120 pass_ended
  echo "  multi-user.target reached at $(multi_user_seconds) s; the pass ran from $(unit_seconds $PASS_UNIT ExecMainStartTimestampMonotonic) s to $(unit_seconds $PASS_UNIT ExecMainExitTimestampMonotonic) s"
  multi_user_seconds >$STATE/multi-user.live
  check "every automatic mount is mounted" all_mounted "${auto_mounts[@]}"
  check "  and connected" all_connected "${auto_mounts[@]}"
  check "  files read through them" eval '
    grep -q "read after a reboot" /vol1/public/boot-iso/boot.txt &&
    grep -q "served over nfs" /vol1/public/boot-nfs4/from-server.txt &&
    grep -q "served over nfs" /vol1/public/boot-nfs3/from-server.txt &&
    grep -q "served over smb" /vol1/public/boot-cifs/from-server.txt'
  check "the mount not automatic is forgotten, not mounted" eval '
    ! mounted $once && [ -z "$(status_of $once)" ] && ! grep -qF "[$once]" $CONF_DIR/mount.conf'
  check "no notifier ran: nothing failed" eval '[ ! -e $SYS_NOTIFY_LOG ]'
  systemctl status --no-pager $PASS_UNIT | sed 's/^/  /'
  check "systemctl status: active, exited 0" eval '
    systemctl status --no-pager $PASS_UNIT >/dev/null &&
    [ "$(systemctl show -P ActiveState $PASS_UNIT)" = active ] &&
    [ "$(systemctl show -P Result $PASS_UNIT)" = success ] && [ "$(systemctl show -P ExecMainStatus $PASS_UNIT)" = 0 ]'
  local journal
  journal=$(journalctl -b -u $PASS_UNIT --no-pager -o cat)
  printf '%s\n' "$journal" | sed 's/^/  journal: /'
  check "its journal holds the pass's lines" journal_tells_the_pass "$journal"
  # What the shutdown and the boot pass left: the file as before, less the
  # mount the pass forgot, and no file of theirs beside it.
  check "mount.conf holds what it held before the reboot" eval '
    diff <(awk -v gone="[$once]" "/^\\[/ { skip = (\$0 == gone) } !skip" $STATE/mount.conf.before) $CONF_DIR/mount.conf'
  check "  and nothing is left beside it" eval 'diff $STATE/conf-files.before <(conf_files)'

  service_checks

  phase "both servers silent, then the shutdown"
  drop_nfs_server
  drop_server smb-srv smb1
  # The next boot starts the Samba server silent, and its pass tries for less
  # than the installed 300 s, so that the scenario sees it end.
  touch $STATE/silent-smb
  must mkdir -p /etc/systemd/system/$PASS_UNIT.d
  printf '[Service]\nExecStart=\nExecStart=/usr/bin/zelkmount --verbose mount-all --auto-only --retry-until 30\n' \
      >/etc/systemd/system/$PASS_UNIT.d/deadline.conf
  echo poweroff >"$GUEST_RUN/end"
}

phase_silent() {
  shutdown_unmounted "${auto_mounts[@]}"
  phase "the boot with the Samba server silent"
  local live silent
  live=$(cat $STATE/multi-user.live) silent=$(multi_user_seconds)
  echo "boot figures: multi-user.target reached at $live s with every server, at $silent s with the Samba server silent"
  check "multi-user.target is reached within 10 s of the boot without a silent server" eval \
      'awk -v a="$silent" -v b="$live" "BEGIN { exit !(a <= b + 10) }"'
  local rest=(/vol1/public/boot-iso /vol1/public/boot-nfs4 /vol1/public/boot-nfs3)
  check "the other mounts are mounted" wait_for 60 all_mounted "${rest[@]}"
  check "the pass ends by its deadline" wait_for 120 pass_ended
  local took
  took=$(awk -v a="$(systemctl show -P ExecMainStartTimestampMonotonic $PASS_UNIT)" \
             -v b="$(systemctl show -P ExecMainExitTimestampMonotonic $PASS_UNIT)" 'BEGIN { printf "%.1f", (b - a) / 1e6 }')
  echo "  the pass took $took s (deadline 30 s, each mount program stopped after 8 s)"
  check "  within the deadline and one program's time" eval 'awk -v t="$took" "BEGIN { exit !(t <= 30 + 8 + 10) }"'
  check "  the CIFS mount failed, told in the journal" eval '
    ! mounted /vol1/public/boot-cifs && [ "$(status_of /vol1/public/boot-cifs)" = fail ] &&
    journalctl -b -u $PASS_UNIT --no-pager -o cat | grep -F "/vol1/public/boot-cifs is still not mounted at the deadline"'
  check "  the others connected" all_connected "${rest[@]}"
  check "  its exit status 4 keeps the unit active, for its unmounting at shutdown" eval '
    [ "$(systemctl show -P ExecMainStatus $PASS_UNIT)" = 4 ] && [ "$(systemctl show -P ActiveState $PASS_UNIT)" = active ]'
  check "the notifier ran once" eval '
    wait_for 5 test -s $SYS_NOTIFY_LOG; cat $SYS_NOTIFY_LOG
    [ "$(cat $SYS_NOTIFY_LOG)" = "-c ZELK.QDX.App.Pellora3.Instance @administrators pellora_notify_automount_failed" ]'
  phase "nothing mounted, then the shutdown"
  check "umount-all unmounts the rest" eval 'zelkmount umount-all; ! findmnt -rn -t nfs,nfs4,cifs,iso9660,udf >/dev/null'
  echo poweroff >"$GUEST_RUN/end"
}

case $phase in
  install) phase_install ;;
  reboot) phase_reboot ;;
  silent) phase_silent ;;
  *) echo "boot: no phase $phase" >&2; exit 2 ;;
esac
phase "done"
echo "boot scenario, $phase: $failures failed"
[ "$failures" -eq 0 ]
