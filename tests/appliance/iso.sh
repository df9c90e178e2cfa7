# Inside the guest: the disk-image scenario. Arguments: source tree, build tree.
set -u
src=$1 build=$2
. "$src/tests/appliance/lib/appliance.sh"

# 32 loop devices from the start: the limit case needs 17 free ones, so that
# the 17th mount is refused for the limit and not for want of a device.
must modprobe loop max_loop=32
load_modules isofs udf
appliance_setup
exec "$build/tests/appliance/iso_scenario"
