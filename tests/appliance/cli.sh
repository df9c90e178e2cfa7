# Inside the guest: the scenarios driven through zelkmount, the command
# operators and appliance scripts use. Arguments: source tree, build tree.
#
# Mounts set up here (all on the volume /vol1):
#   admin  iso   /vol1/public/cli-iso        automatic
#   admin  nfs4  /vol1/public/cli-nfs4       automatic
#   admin  nfs3  /vol1/public/cli-nfs3       automatic ("nolock": no rpc.statd here)
#   admin  cifs  /vol1/public/cli-cifs       automatic
#   admin  iso   /vol1/public/cli-once       not automatic: the boot pass forgets it
#   alice  iso   /vol1/homes/alice/cli-iso   automatic
#   alice  nfs4  /vol1/homes/alice/cli-nfs   automatic
# and, edited into the file by hand and forgotten again:
#   admin  cifs  /vol1/public/cli-evil       a source with ",ip=127.0.0.1" after the share
set -u
src=$1 build=$2
. "$src/tests/appliance/lib/appliance.sh"
. "$src/tests/appliance/lib/servers.sh"

# A dead server must not hold a pass for long: every program the library
# starts is stopped after this many seconds.
readonly PROGRAM_TIMEOUT=8
load_image_modules
start_nfs_server_in_background
start_samba_server
# The empty-folder guard on the kernel's immutable attribute, not the
# stand-in's markers that a system root otherwise gets.
appliance_setup "cifs_version = default" "cifs_umount_flags = -f" "program_timeout = $PROGRAM_TIMEOUT" \
    "immutable_attribute = kernel"
wait_for_nfs_server
export PATH=$build/tools:$PATH

image=/vol1/public/images/cli.iso
must mkdir -p /run/cli-content /vol1/public/images
echo "read through zelkmount" >/run/cli-content/cli.txt
must xorriso -as mkisofs -quiet -R -J -V ZELKCLI -o $image /run/cli-content
chmod 0644 $image

# zm ARGS...: zelkmount, its output kept in $out and shown.
zm() {
  out=$(zelkmount "$@" 2>&1)
  local status=$?
  printf '%s\n' "$out" | sed "s/^/  zelkmount $1: /"
  return $status
}
not() { ! "$@"; }
mounted() { findmnt -rn --mountpoint "$1" >/dev/null; }
mounted_with() {   # mounted_with MOUNT_POINT FSTYPE OPTION...
  local mp=$1 type=$2; shift 2
  local line
  line=$(findmnt -rn -o FSTYPE,OPTIONS --mountpoint "$mp") || { echo "  $mp is not mounted"; return 1; }
  [ "${line%% *}" = "$type" ] || { echo "  $mp: $line"; return 1; }
  local option
  for option in "$@"; do
    [[ ",${line#* }," == *",$option,"* ]] || { echo "  $mp lacks $option: $line"; return 1; }
  done
}
none_mounted() { local mp; for mp in "$@"; do mounted "$mp" && { echo "  $mp is mounted"; return 1; }; done; return 0; }
all_mounted() { local mp; for mp in "$@"; do mounted "$mp" || { echo "  $mp is not mounted"; return 1; }; done; return 0; }
listing() { zelkmount list --json; }
# json_is FILTER EXPECTED: the listing, filtered with jq, prints EXPECTED.
json_is() {
  local got
  got=$(listing | jq -c "$1") || return 1
  [ "$got" = "$2" ] || { echo "  $1: $got, wanted $2"; return 1; }
}
status_of() { listing | jq -r --arg mp "$1" '.[] | select(.mount_point == $mp) | .status'; }
reset_mount_table() {   # as a reboot leaves it: nothing mounted, the file as it was
  local mp
  for mp in "$@"; do mounted "$mp" && umount -l "$mp"; done
  none_mounted "$@"
}

admin_mounts=(/vol1/public/cli-iso /vol1/public/cli-nfs4 /vol1/public/cli-nfs3 /vol1/public/cli-cifs)
alice_mounts=(/vol1/homes/alice/cli-iso /vol1/homes/alice/cli-nfs)
once=/vol1/public/cli-once
must mkdir -p "${admin_mounts[@]}" "${alice_mounts[@]}" $once
nfs=$NFS_ADDR:$NFS_EXPORT

# ---- add: each mounts at once and is stored ----
check "privilege set lets everyone mount" zm privilege set --iso-admin-only no --remote-admin-only no
check "add iso" zm add iso $image /vol1/public/cli-iso --actor admin --auto
check "add nfs version 4" zm add nfs $nfs /vol1/public/cli-nfs4 --nfs-version 4 --actor admin --auto
check "add nfs version 3" zm add nfs $nfs /vol1/public/cli-nfs3 --nfs-version 3 --options nolock --actor admin --auto
check "add cifs, password on standard input" \
    zm add cifs //$SMB_ADDR/$SMB_SHARE /vol1/public/cli-cifs --account $SMB_USER --password-stdin \
    --actor admin --auto <<<"$SMB_PASSWORD"
check "add iso, not automatic" zm add iso $image $once --actor admin
check "add iso for alice in her home" zm add iso $image /vol1/homes/alice/cli-iso --actor alice --auto
check "add nfs for alice in her home" zm add nfs $nfs /vol1/homes/alice/cli-nfs --actor alice --auto
check "add nfs for alice outside her home is refused" not zm add nfs $nfs /vol1/public/cli-nfs4-alice --actor alice
check "mounted with the protective options" eval '
  mounted_with /vol1/public/cli-iso iso9660 ro nodev noexec &&
  mounted_with /vol1/public/cli-nfs4 nfs4 nodev noexec &&
  mounted_with /vol1/public/cli-nfs3 nfs nodev noexec &&
  mounted_with /vol1/public/cli-cifs cifs nodev noexec &&
  mounted_with /vol1/homes/alice/cli-nfs nfs4 nodev noexec'
check "files read through the mounts" eval '
  grep -q "read through zelkmount" /vol1/public/cli-iso/cli.txt &&
  grep -q "served over nfs" /vol1/public/cli-nfs4/from-server.txt &&
  grep -q "served over smb" /vol1/public/cli-cifs/from-server.txt'

# ---- list --json ----
check "list --json: every mount, mounted and connected" \
    json_is '[.[] | select(.mounted and .status == "connected")] | length' 7
check "list --json: one array of objects with stable keys" \
    json_is '[.[] | keys] | unique | length' 1
check "list --json: the actor and the automatic flag" \
    json_is '[.[] | select(.actor == "alice" and .auto_mount)] | length' 2
enciphered=$(sed -n 's/^password = //p' "$MOUNT_CONF" | head -n 1)
check "the password is stored enciphered" eval '[ -n "$enciphered" ] && ! grep -qF -- "$SMB_PASSWORD" "$MOUNT_CONF"'
check "list shows no password in any form" eval '
  ! { listing; zelkmount list; } | grep -qiF -e "$SMB_PASSWORD" -e "$enciphered" -e password'

# ---- a dry run, a remount, two adds at the same moment ----
must mkdir -p /vol1/public/cli-dry
check "add cifs --dry-run shows the program, the password as ***" eval '
  zm add cifs //$SMB_ADDR/$SMB_SHARE /vol1/public/cli-dry --account $SMB_USER --password-stdin --actor admin \
      --dry-run <<<"$SMB_PASSWORD" &&
  [[ "$out" == *mount.cifs* && "$out" == *"***"* && "$out" != *"$SMB_PASSWORD"* ]]'
check "  and changes nothing" eval '
  none_mounted /vol1/public/cli-dry && json_is "[.[] | select(.mount_point == \"/vol1/public/cli-dry\")] | length" 0'
check "remount" eval 'zm remount /vol1/public/cli-nfs4 && mounted /vol1/public/cli-nfs4 &&
  [ "$(status_of /vol1/public/cli-nfs4)" = connected ]'
race=(/vol1/public/cli-race-1 /vol1/public/cli-race-2)
must mkdir -p "${race[@]}"
zelkmount add iso $image "${race[0]}" --actor admin >/dev/null 2>&1 & first=$!
zelkmount add iso $image "${race[1]}" --actor admin >/dev/null 2>&1 & second=$!
check "two adds at the same moment both succeed" eval 'wait $first && wait $second'
check "  and both are stored" json_is \
    "[.[] | select(.mount_point == \"${race[0]}\" or .mount_point == \"${race[1]}\") | .status] | unique" \
    '["connected"]'
check "umount unmounts and forgets" eval '
  zm umount "${race[0]}" && zm umount "${race[1]}" && none_mounted "${race[@]}" &&
  json_is "[.[] | select(.mount_point == \"${race[0]}\" or .mount_point == \"${race[1]}\")] | length" 0'

# ---- sources that carry options never reach mount.cifs or mount.nfs ----
# mount.cifs copies share and subfolder into the kernel's options, so a comma
# there would add "ip=" (the appliance itself) or "uid=". For this part both
# mount programs are wrapped: every run leaves a line in a log.
programs_log=/run/mount-programs.log
wrap_mount_programs() {
  local name
  for name in mount.cifs mount.nfs; do
    must rm -f "$APPLIANCE_ROOT/usr/sbin/$name"
    printf '#!/bin/sh\necho "$0 $*" >>%s\nexec /usr/sbin/%s "$@"\n' $programs_log $name >"$APPLIANCE_ROOT/usr/sbin/$name"
    must chmod 0755 "$APPLIANCE_ROOT/usr/sbin/$name"
  done
  : >$programs_log
}
unwrap_mount_programs() {
  local name
  for name in mount.cifs mount.nfs; do must ln -sfn /usr/sbin/$name "$APPLIANCE_ROOT/usr/sbin/$name"; done
}
no_program_ran() { [ ! -s $programs_log ] || { sed 's/^/  ran: /' $programs_log; return 1; }; }
# refused_with STATUS TEXT ZM-ARGS...: zelkmount exits STATUS and says TEXT.
refused_with() {
  local status=$1 text=$2; shift 2
  zm "$@" <<<"$SMB_PASSWORD"
  local got=$?
  [ $got -eq "$status" ] || { echo "  exit $got, wanted $status"; return 1; }
  [[ "$out" == *"$text"* ]] || { echo "  wanted: $text"; return 1; }
}
stored_section() {   # the section of mount point $1, as the file holds it
  awk -v head="[$1]" '$0 == head { on = 1; print; next } /^\[/ { on = 0 } on' "$MOUNT_CONF"
}
evil=/vol1/public/cli-evil
must mkdir -p $evil
wrap_mount_programs
evil_share="//$SMB_ADDR/$SMB_SHARE,ip=127.0.0.1"
check "add cifs with ip= after the share is refused" refused_with 3 \
    "source \"$evil_share\": the share holds a comma" \
    add cifs "$evil_share" $evil --account $SMB_USER --password-stdin --actor admin
check "  and so is its dry run" refused_with 3 "the share holds a comma" \
    add cifs "$evil_share" $evil --account $SMB_USER --password-stdin --actor admin --dry-run
check "add cifs with uid= after the subfolder is refused" refused_with 3 "the subfolder holds a comma" \
    add cifs "//$SMB_ADDR/$SMB_SHARE/sub,uid=0" $evil --account $SMB_USER --password-stdin --actor admin
check "add nfs with addr= after the export path is refused" refused_with 3 "the export path holds a comma" \
    add nfs "$nfs,addr=127.0.0.1" $evil --actor admin
check "  nothing mounted, nothing stored, no mount program ran" eval '
  none_mounted $evil && no_program_ran &&
  json_is "[.[] | select(.mount_point == \"$evil\")] | length" 0'
# A file edited by hand passes no setter: the mount itself refuses the source.
{
  echo
  stored_section /vol1/public/cli-cifs | sed -e "s|^\[/vol1/public/cli-cifs\]\$|[$evil]|" \
      -e "s|^mount point = .*|mount point = $evil|" -e "s|^source = .*|source = $evil_share|" \
      -e "s|^auto mount = .*|auto mount = no|"
} >>"$MOUNT_CONF"
check "a stored source with ip= after the share fails to mount" eval '
  json_is "[.[] | select(.mount_point == \"$evil\") | .source]" "[\"$evil_share\"]" &&
  refused_with 4 "" remount $evil && none_mounted $evil && [ "$(status_of $evil)" = fail ]'
check "  and mount.cifs never ran" no_program_ran
check "  while a sound source mounts through the same wrapper" eval '
  zm remount /vol1/public/cli-cifs && mounted /vol1/public/cli-cifs && grep -q "mount.cifs" $programs_log'
unwrap_mount_programs
check "  forget removes it" eval 'zm forget $evil && json_is "[.[] | select(.mount_point == \"$evil\")] | length" 0'

# A mount program that fails is told by its exit status and what it said on standard error.
missing=/vol1/public/cli-nfs-missing
must mkdir -p $missing
check "add nfs of an export that does not exist tells what mount.nfs said" eval '
  refused_with 4 "failed: the mount failed: mount.nfs exited with status 32: mount.nfs: " \
      add nfs $NFS_ADDR:/srv/no-such-export $missing --actor admin &&
  zm forget $missing'

# ---- a boot pass after a reboot-like reset ----
all=("${admin_mounts[@]}" "${alice_mounts[@]}")
check "reset: nothing mounted" reset_mount_table "${all[@]}" $once
: >"$NOTIFY_LOG"
check "mount-all --auto-only" zm mount-all --auto-only
check "boot pass: every automatic mount is back" all_mounted "${all[@]}"
check "boot pass: the mount that was not automatic is forgotten" eval '
  none_mounted $once && json_is "[.[] | select(.mount_point == \"$once\")] | length" 0'
check "boot pass without failures: no notification" eval '[ ! -s "$NOTIFY_LOG" ]'

# ---- privilege tightening unmounts and forgets alice's mounts of that kind ----
check "privilege set --remote-admin-only yes" zm privilege set --remote-admin-only yes
check "  says which mounts it unmounts" eval '[[ "$out" == *"/vol1/homes/alice/cli-nfs"* ]]'
check "  alice's remote mount is gone, her image stays" eval '
  none_mounted /vol1/homes/alice/cli-nfs && all_mounted /vol1/homes/alice/cli-iso "${admin_mounts[@]}" &&
  json_is "[.[] | select(.mount_point == \"/vol1/homes/alice/cli-nfs\")] | length" 0'
check "privilege set --iso-admin-only yes" zm privilege set --iso-admin-only yes
check "  alice's image is gone, the administrator's stay" eval '
  none_mounted /vol1/homes/alice/cli-iso && all_mounted "${admin_mounts[@]}" &&
  json_is "[.[] | select(.actor == \"alice\")] | length" 0'
check "privilege show" eval 'zm privilege show alice && [[ "$out" == *"iso admin only: yes"* ]]'

# ---- one volume ----
check "volume /vol1 umount" zm volume /vol1 umount
check "  every mount on /vol1 is unmounted and kept" eval '
  none_mounted "${admin_mounts[@]}" &&
  json_is "[.[] | select(.status == \"disconnected\" and (.mounted | not))] | length" 4'
check "volume /vol1 mount" zm volume /vol1 mount
check "  and mounted again" all_mounted "${admin_mounts[@]}"

# ---- a boot pass with the NFS server gone silent ----
check "reset: nothing mounted" reset_mount_table "${admin_mounts[@]}"
drop_nfs_server
: >"$NOTIFY_LOG"
started=$SECONDS
zm mount-all --auto-only
took=$((SECONDS - started))
echo "  the pass took $took s"
# Two NFS mounts, each stopped at its deadline, and the rest take seconds.
check "the pass ends by its deadline" eval '[ "$took" -le $((2 * PROGRAM_TIMEOUT + 30)) ]'
check "the other mounts succeed" all_mounted /vol1/public/cli-iso /vol1/public/cli-cifs
check "the NFS mounts failed and say so" eval '
  none_mounted /vol1/public/cli-nfs4 /vol1/public/cli-nfs3 &&
  [ "$(status_of /vol1/public/cli-nfs4)" = fail ] && [ "$(status_of /vol1/public/cli-nfs3)" = fail ]'
notified() {   # the notifier is started and not waited for
  local i
  for i in $(seq 50); do [ -s "$NOTIFY_LOG" ] && break; sleep 0.1; done
  cat "$NOTIFY_LOG"
  [ "$(wc -l <"$NOTIFY_LOG")" -eq 1 ] &&
    [ "$(cat "$NOTIFY_LOG")" = "-c ZELK.QDX.App.Pellora3.Instance @administrators pellora_notify_automount_failed" ]
}
check "the notifier ran once" notified

# ---- the bare folder of a mount that is away takes no writes ----
# A volume of its own on a real ext4 file system, with one shared folder in it.
must truncate -s 64M /run/vol2.img
must mkfs.ext4 -q -F /run/vol2.img
must mkdir -p /vol2
must mount -o loop /run/vol2.img /vol2
guarded=/vol2/data/guarded
must mkdir -p $guarded
must chmod 0777 /vol2/data $guarded
printf '\n[/vol2]\nflags = 1\n' >>$APPLIANCE_ROOT/usr/zelk/etc/volumes.conf
printf '\n[data]\npath = /vol2/data\nstatus = 0\n' >>$APPLIANCE_ROOT/usr/zelk/etc/shares.conf
not_an_image=/vol1/public/images/not-an-image.iso
echo "no file system in here" >$not_an_image
chmod 0644 $not_an_image

immutable() { [[ $(lsattr -d "$1" | cut -d' ' -f1) == *i* ]]; }
# writes_fail_with_eperm: root and alice alike are refused, and lsattr shows "i".
writes_fail_with_eperm() {
  local who said
  for who in root alice; do
    if said=$(setpriv --reuid $who --regid $who --clear-groups touch $guarded/by-$who 2>&1); then
      echo "  $who wrote into $guarded"
      return 1
    fi
    [[ $said == *"Operation not permitted"* ]] || { echo "  $who: $said"; return 1; }
  done
  lsattr -d $guarded
  immutable $guarded
}
writes_land() {
  local who
  for who in root alice; do
    setpriv --reuid $who --regid $who --clear-groups touch $guarded/by-$who || return 1
    rm -f $guarded/by-$who
  done
  not immutable $guarded
}
check "guard: an add whose mount fails stores it" eval '
  not zm add iso $not_an_image $guarded --actor admin --auto && [ "$(status_of $guarded)" = fail ] &&
  none_mounted $guarded'
check "  its folder refuses writes, as root too (EPERM)" writes_fail_with_eperm
cp $image $not_an_image
check "  the mount still works on the guarded folder" eval '
  zm remount $guarded && mounted_with $guarded iso9660 ro && [ -f $guarded/cli.txt ]'
check "guard: volume /vol2 umount" zm volume /vol2 umount
check "  the unmounted folder refuses writes again" eval 'none_mounted $guarded && writes_fail_with_eperm'
check "  and mounts again" eval 'zm volume /vol2 mount && mounted $guarded && [ -f $guarded/cli.txt ]'
check "guard: umount unmounts and forgets: the folder is writable" eval '
  zm umount $guarded && none_mounted $guarded && writes_land'
check "guard: forget makes the folder of a failed mount writable again" eval '
  echo "no file system in here" >$not_an_image && not zm add iso $not_an_image $guarded --actor admin &&
  writes_fail_with_eperm && zm forget $guarded && writes_land'
umount /vol2

echo "cli scenario: $failures failed"
[ "$failures" -eq 0 ]
