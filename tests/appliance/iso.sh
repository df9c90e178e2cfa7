# Inside the guest: the disk-image scenario. Arguments: source tree, build tree.
set -u
src=$1 build=$2
. "$src/tests/appliance/lib/appliance.sh"

load_image_modules
appliance_setup
exec "$build/tests/appliance/iso_scenario"
