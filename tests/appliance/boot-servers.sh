# Run by the boot scenario's server units inside the guest:
#   boot-servers.sh start|stop nfs|smb
# start: the server in its network namespace as lib/servers.sh makes it; when
# the scenario left /var/lib/zelk-boot/silent-KIND, it then drops every packet.
# stop: the guest's side of its link goes, and with it the server's network.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/appliance.sh"
. "$here/lib/servers.sh"
action=$1 kind=$2
# The modules that silence a server are loaded at every start, so that a boot
# with a silent server costs the boot only what the mounts cost it.
[ "$action" = start ] && load_modules sch_netem sch_ingress cls_matchall act_gact
case $action/$kind in
  start/nfs) start_nfs_server
             [ ! -e /var/lib/zelk-boot/silent-nfs ] || drop_server nfs-srv nfs1 ;;
  start/smb) start_samba_server
             [ ! -e /var/lib/zelk-boot/silent-smb ] || drop_server smb-srv smb1 ;;
  stop/nfs) ip link del nfs0 ;;
  stop/smb) ip link del smb0 ;;
  *) echo "boot-servers.sh: start|stop nfs|smb" >&2; exit 2 ;;
esac
