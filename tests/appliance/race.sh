# Inside the guest: the mount point swapped for a link while images and NFS
# exports are mounted on it. Arguments: source tree, build tree.
set -u
src=$1 build=$2
. "$src/tests/appliance/lib/appliance.sh"
. "$src/tests/appliance/lib/servers.sh"

# The NFS server first and in the background; its version 4 grace period
# runs out while the images are raced.
start_nfs_server_in_background
load_image_modules
# No program may hold an attempt for long.
appliance_setup "program_timeout = 20"
wait_for_nfs_server
exec "$build/tests/appliance/race_scenario"
