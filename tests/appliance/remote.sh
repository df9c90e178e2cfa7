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
exec "$build/tests/appliance/remote_scenario"
