# Inside the guest: the remote-folder scenario. Arguments: source tree, build tree.
set -u
src=$1 build=$2
. "$src/tests/appliance/lib/appliance.sh"
. "$src/tests/appliance/lib/servers.sh"

# The NFS server first and in the background: its version 4 grace period
# runs out while the rest is set up.
start_nfs_server_in_background
start_samba_server
# A generic kernel refuses the appliance's own CIFS dialect, and util-linux
# umount has no "-k".
appliance_setup "cifs_version = default" "cifs_umount_flags = -f"
wait_for_nfs_server
"$build/tests/appliance/remote_scenario"
scenario_status=$?

# ---- a boot pass over 20 NFS mounts, 4 of them on a silent server ----
# The silent server: an address whose namespace drops every packet, as a dead
# machine would. The pass mounts side by side (mount_parallelism 8 by
# default), so the four dead mounts cost one program_timeout, not four.
readonly PROGRAM_TIMEOUT=10
echo "program_timeout = $PROGRAM_TIMEOUT" >>"$APPLIANCE_ROOT/etc/zelkinfo.conf"
load_modules sch_netem sch_ingress cls_matchall act_gact
link_namespace nfs-silent nsl0 nsl1 10.99.2.1 10.99.2.2 fd00:99:2::1 fd00:99:2::2
must ip netns exec nfs-silent tc qdisc add dev nsl1 root netem loss 100%
must ip netns exec nfs-silent tc qdisc add dev nsl1 ingress
must ip netns exec nfs-silent tc filter add dev nsl1 parent ffff: matchall action drop
# Its address stays known, as a machine's that answered once: without the
# neighbour entry nothing answers ARP, and mount.nfs fails at once with "No
# route to host" instead of waiting on a server that does not answer.
silent_mac=$(ip -n nfs-silent link show nsl1 | awk '$1 == "link/ether" { print $2 }')
must ip neigh replace 10.99.2.2 lladdr "$silent_mac" dev nsl0 nud permanent

conf=$APPLIANCE_ROOT/usr/zelk/etc/mount.conf
live=() silent=()
for i in $(seq -w 1 20); do
  mp=/vol1/public/par-$i
  must mkdir -p "$mp"
  if [ $((10#$i % 5)) -eq 0 ]; then silent+=("$mp"); host=10.99.2.2; else live+=("$mp"); host=$NFS_ADDR; fi
  printf '[%s]\ntype = nfs\nsource = %s:%s\nmount point = %s\nactor = admin\nadvance options =\nauto mount = yes\nversion = 4\nprotocol = tcp\n\n' \
      "$mp" "$host" "$NFS_EXPORT" "$mp" >>"$conf"
done
mounted() { findmnt -rn --mountpoint "$1" >/dev/null; }
all_mounted() { local mp; for mp in "$@"; do mounted "$mp" || { echo "  $mp is not mounted"; return 1; }; done; }
none_mounted() { local mp; for mp in "$@"; do mounted "$mp" && { echo "  $mp is mounted"; return 1; }; done; return 0; }
started=$SECONDS
"$build/tools/zelkmount" mount-all --auto-only --type nfs 2>&1 | sed 's/^/  zelkmount mount-all: /'
took=$((SECONDS - started))
echo "  20 NFS mounts, 4 on a silent server: the boot pass took $took s (program_timeout $PROGRAM_TIMEOUT s)"
check "the pass ends within two program_timeouts" eval '[ "$took" -le $((2 * PROGRAM_TIMEOUT)) ]'
check "the 16 on the live server are mounted" all_mounted "${live[@]}"
check "the 4 on the silent server are not" none_mounted "${silent[@]}"
"$build/tools/zelkmount" umount-all --type nfs >/dev/null 2>&1
check "umount-all takes the live ones down" none_mounted "${live[@]}"

echo "remote scenario: boot pass side by side, $failures failed"
[ "$scenario_status" -eq 0 ] && [ "$failures" -eq 0 ]
