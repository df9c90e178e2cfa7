# Sourced inside the guest after appliance.sh: an NFS server and a Samba
# server, each in a network namespace of its own, reachable from the guest's
# own namespace over a veth pair at addresses that exist only in the guest.
#
#   NFS   namespace nfs-srv  10.99.0.2  fd00:99::2   exports /srv/nfs (v3 and v4)
#   Samba namespace smb-srv  10.99.1.2  fd00:99:1::2 share "share" = /srv/smb
#   the guest's side         10.99.0.1  fd00:99::1, 10.99.1.1  fd00:99:1::1

readonly NFS_ADDR=10.99.0.2 NFS_ADDR6=fd00:99::2 NFS_EXPORT=/srv/nfs
readonly SMB_ADDR=10.99.1.2 SMB_ADDR6=fd00:99:1::2 SMB_DIR=/srv/smb
readonly SMB_SHARE=share SMB_USER=smbuser SMB_PASSWORD='pa ss,w=rd' SMB_WORKGROUP=ZELKLAB
readonly SMB_CONF=/run/smb-srv/smb.conf
# The scenario programs take the servers' addresses from here.
export NFS_ADDR NFS_ADDR6 NFS_EXPORT SMB_ADDR SMB_ADDR6 SMB_DIR SMB_SHARE SMB_USER SMB_PASSWORD SMB_WORKGROUP

# link_namespace NAMESPACE OUR_DEVICE THEIR_DEVICE OUR4 THEIR4 OUR6 THEIR6
link_namespace() {
  local ns=$1 ours=$2 theirs=$3
  must ip netns add "$ns"
  must ip link add "$ours" type veth peer name "$theirs" netns "$ns"
  must ip addr add "$4/24" dev "$ours"
  must ip -6 addr add "$6/64" dev "$ours" nodad
  must ip link set "$ours" up
  must ip -n "$ns" link set lo up
  must ip -n "$ns" addr add "$5/24" dev "$theirs"
  must ip -n "$ns" -6 addr add "$7/64" dev "$theirs" nodad
  must ip -n "$ns" link set "$theirs" up
}

# The pid of a process that lives in the server's mount and network
# namespaces: later commands join them with nsenter (a new "ip netns exec"
# gets a new mount namespace without the server's /run and nfsd file system).
nfs_server_pid() { cat /run/nfs-srv.pid; }

start_nfs_server() {
  load_modules veth nfsd nfs nfsv3 nfsv4
  link_namespace nfs-srv nfs0 nfs1 10.99.0.1 $NFS_ADDR fd00:99::1 $NFS_ADDR6
  must mkdir -p $NFS_EXPORT
  echo "served over nfs" >$NFS_EXPORT/from-server.txt
  chmod 0777 $NFS_EXPORT
  # fsid: the exported folder is on tmpfs, which has no device number to use.
  echo "$NFS_EXPORT *(rw,no_root_squash,no_subtree_check,insecure,fsid=1)" >/etc/exports
  ip netns exec nfs-srv bash -c '
    set -e
    mount -t tmpfs tmpfs /run; mkdir /run/rpcbind
    mount -t tmpfs tmpfs /var/lib/nfs; mkdir -p /var/lib/nfs/sm /var/lib/nfs/sm.bak /var/lib/nfs/v4recovery
    : >/var/lib/nfs/etab
    mount -t nfsd nfsd /proc/fs/nfsd
    rpcbind -w
    exportfs -ra
    rpc.mountd
    # A short grace period: the first open after the start waits for it.
    echo 10 >/proc/fs/nfsd/nfsv4gracetime
    echo 10 >/proc/fs/nfsd/nfsv4leasetime
    rpc.nfsd 4
    pidof rpc.mountd >/run/mountd.pid
    cat /run/mountd.pid' >/run/nfs-srv.pid </dev/null || { echo "NFS server did not start" >&2; exit 1; }
}

# The NFS server starts while the caller sets up the rest (it adds no users,
# so it cannot race useradd for /etc/passwd); wait_for_nfs_server ends the
# guest script when the start failed.
nfs_starter=
start_nfs_server_in_background() {
  start_nfs_server &
  nfs_starter=$!
}
wait_for_nfs_server() {
  wait "$nfs_starter" || { echo "set-up failed: the NFS server did not start" >&2; exit 1; }
}

# The server falls silent: its namespace drops every packet that arrives and
# every one it would send, as a dead machine would (no refusal, no reset).
drop_nfs_server() { drop_server nfs-srv nfs1; }

# drop_server NAMESPACE DEVICE: the same for any server's namespace.
drop_server() {
  load_modules sch_netem sch_ingress cls_matchall act_gact
  must ip netns exec "$1" tc qdisc add dev "$2" root netem loss 100%
  must ip netns exec "$1" tc qdisc add dev "$2" ingress
  must ip netns exec "$1" tc filter add dev "$2" parent ffff: matchall action drop
}

start_samba_server() {
  load_modules veth cifs
  link_namespace smb-srv smb0 smb1 10.99.1.1 $SMB_ADDR fd00:99:1::1 $SMB_ADDR6
  local state=/run/smb-srv
  must mkdir -p $state/private $state/lock $state/state $state/cache $state/pid $state/ncalrpc $SMB_DIR
  cat >$SMB_CONF <<CONF
[global]
  server role = standalone server
  workgroup = $SMB_WORKGROUP
  netbios name = SMBSRV
  disable netbios = yes
  smb ports = 445
  interfaces = $SMB_ADDR/24 $SMB_ADDR6/64
  bind interfaces only = yes
  private dir = $state/private
  lock directory = $state/lock
  state directory = $state/state
  cache directory = $state/cache
  pid directory = $state/pid
  ncalrpc dir = $state/ncalrpc
  log file = $state/log.%m
  passdb backend = tdbsam
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
[$SMB_SHARE]
  path = $SMB_DIR
  valid users = $SMB_USER
  read only = no
CONF
  # A guest on a persistent disk keeps the user of its last boot.
  id -u $SMB_USER >/dev/null 2>&1 || must useradd -M -d /nonexistent -s /usr/sbin/nologin $SMB_USER
  must chown $SMB_USER: $SMB_DIR
  echo "served over smb" >$SMB_DIR/from-server.txt
  must chown $SMB_USER: $SMB_DIR/from-server.txt
  printf '%s\n%s\n' "$SMB_PASSWORD" "$SMB_PASSWORD" | smbpasswd -c $SMB_CONF -s -a $SMB_USER >/dev/null \
      || { echo "smbpasswd failed" >&2; exit 1; }
  must ip netns exec smb-srv smbd -D -s $SMB_CONF
  local tries
  for tries in $(seq 50); do
    ip netns exec smb-srv ss -Hltn 'sport = :445' | grep -q . && return 0
    sleep 0.1
  done
  echo "smbd does not listen on 445" >&2
  exit 1
}
