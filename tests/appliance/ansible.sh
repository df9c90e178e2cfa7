# Inside the guest: the Ansible collection (contrib/ansible) run by the host's
# ansible-core against the guest itself (connection local), on real mounts and
# real servers. Arguments: source tree, build tree.
#
# Mounts (admin's, on the volume /vol1), declared by tests/appliance/ansible/mounts.yml:
#   iso   /vol1/public/ans-iso    an image, automatic
#   nfs4  /vol1/public/ans-nfs    the export, then its folder "moved"
#   cifs  /vol1/public/ans-cifs   the share, its password given to the module
set -u
src=$1 build=$2
. "$src/tests/appliance/lib/appliance.sh"
. "$src/tests/appliance/lib/servers.sh"

if ! command -v ansible-playbook >/dev/null; then
  echo "skipped: ansible-core is not installed on the host (scripts/install-deps.sh build)" >&2
  exit 77
fi
load_image_modules
start_nfs_server_in_background
start_samba_server
appliance_setup "cifs_version = default" "cifs_umount_flags = -f" "program_timeout = 20"
wait_for_nfs_server

image=/vol1/public/images/ans.iso
iso=/vol1/public/ans-iso nfs=/vol1/public/ans-nfs cifs=/vol1/public/ans-cifs
must mkdir -p /run/ans-content /vol1/public/images $iso $nfs $cifs $NFS_EXPORT/moved
echo "read through ansible" >/run/ans-content/ans.txt
echo "the moved export" >$NFS_EXPORT/moved/moved.txt
must xorriso -as mkisofs -quiet -R -J -V ZELKANS -o $image /run/ans-content
chmod 0644 $image

export HOME=/run/ansible-home ANSIBLE_LOCAL_TEMP=/run/ansible-home/tmp
export ANSIBLE_COLLECTIONS_PATH=$src/contrib/ansible
export ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_PYTHON_INTERPRETER=/usr/bin/python3
must mkdir -p $ANSIBLE_LOCAL_TEMP
playbook=$src/tests/appliance/ansible/mounts.yml

# play WANTED NFS_SOURCE [ANSIBLE-PLAYBOOK ARGS...]: one run; the mount
# tasks' results in $report, the tasks it changed in $changed and failed in
# $failed (from its recap line).
readonly REPORT=/run/ansible-report.json
play() {
  local vars wanted=$1 recap
  vars=$(jq -nc --arg wanted "$1" --arg nfs "$2" --arg image "$image" --arg zm "$build/tools/zelkmount" \
      --arg smb "//$SMB_ADDR/$SMB_SHARE" --arg account "$SMB_USER" --arg password "$SMB_PASSWORD" \
      --arg report "$REPORT" \
      '{wanted: $wanted, nfs_source: $nfs, image: $image, zelkmount: $zm, smb_source: $smb,
        smb_account: $account, smb_password: $password, report: $report}')
  shift 2
  rm -f $REPORT
  output=$(ansible-playbook -i localhost, "$playbook" -e "$vars" "$@" 2>&1)
  status=$?
  recap=$(grep -E '^localhost +:' <<<"$output" | tail -n 1)
  changed=$(sed -n 's/.* changed=\([0-9]*\).*/\1/p' <<<"$recap")
  failed=$(sed -n 's/.* failed=\([0-9]*\).*/\1/p' <<<"$recap")
  report=$(cat $REPORT 2>/dev/null)
  printf '  ansible-playbook %s %s: status %s, changed %s, failed %s\n' "$wanted" "$*" "$status" "$changed" "$failed"
  [ "$status" -eq 0 ] || printf '%s\n' "$output"
}
ran() {   # ran STATUS CHANGED: the last run
  [ "$status" = "$1" ] && [ "$failed" = 0 ] && [ "$changed" = "$2" ]
}
source_on() { findmnt -n -o SOURCE --mountpoint "$1" | tail -n 1; }
mounted() { findmnt -n --mountpoint "$1" >/dev/null; }
configured_count() { "$build/tools/zelkmount" list --json | jq length; }

first=$NFS_ADDR:$NFS_EXPORT moved=$NFS_ADDR:$NFS_EXPORT/moved
play mounted $first
check "the image, the NFS export and the CIFS share added: three tasks changed" ran 0 3
check "all three are mounted and read" eval 'grep -q "read through ansible" $iso/ans.txt &&
  grep -q "served over nfs" $nfs/from-server.txt && grep -q "served over smb" $cifs/from-server.txt'
check "the facts said every mount is ok (the playbook's assert ran)" \
  eval 'grep -q "TASK \[Every mount answers\]" <<<"$output" && grep -q "All assertions passed" <<<"$output"'

play mounted $first
check "the same playbook again changes nothing" ran 0 0

play mounted $moved --diff
check "a changed source: one task changed" ran 0 1
check "the export is remounted from its new source" eval '[ "$(source_on $nfs)" = "$moved" ] &&
  grep -q "the moved export" $nfs/moved.txt'
check "the task said what differed" eval '[ "$(jq -c ".nfs.mounts[0] | [.action, .differences]" <<<"$report")" = \
  "[\"change\",[\"source\"]]" ] && [ "$(jq -c "[.iso.changed, .cifs.changed]" <<<"$report")" = "[false,false]" ]'

before=$(cat "$MOUNT_CONF")
play mounted $first --check
check "check mode tells the change and makes none" eval 'ran 0 1 && [ "$(source_on $nfs)" = "$moved" ] &&
  [ "$(cat "$MOUNT_CONF")" = "$before" ]'

check "no password in any answer, the configuration or a file ansible left" eval '! grep -rqF -- "$SMB_PASSWORD" \
  "$MOUNT_CONF" "$HOME" $REPORT && ! grep -qF -- "$SMB_PASSWORD" <<<"$output"'

play absent $moved
check "absent: the three mounts removed, three tasks changed" ran 0 3
check "nothing is mounted or configured any more" eval '! mounted $iso && ! mounted $nfs && ! mounted $cifs &&
  [ "$(configured_count)" = 0 ]'
play absent $moved
check "absent again changes nothing" ran 0 0

[ $failures -eq 0 ]
