# The demonstration's steps, as root on a kernel that mounts images (the
# guest, or a machine that has iso9660). Arguments: source tree, build tree.
# Everything lives under one scratch folder: the system root with the
# library's data files (one volume, one shared folder, root as the
# administrator), the image, and the mount point.
set -eu
src=$1 build=$2
zelkmount=$build/tools/zelkmount
modprobe -q loop 2>/dev/null || true
modprobe -q isofs 2>/dev/null || true

scratch=$(mktemp -d /tmp/zelkdemo.XXXXXX)
share=$(basename "$scratch")
mount_point=$scratch/disc
cleanup() {
  mountpoint -q "$mount_point" 2>/dev/null && umount "$mount_point"
  rm -rf -- "$scratch"
}
trap cleanup EXIT

export ZELKMOUNT_ROOT=$scratch/system
r=$ZELKMOUNT_ROOT
mkdir -p $r/usr/zelk/etc $r/usr/zelk/bin $r/etc $r/proc $r/bin $r/sbin
ln -s /proc/self/mounts $r/proc/mounts
ln -s "$(command -v mount)" $r/bin/mount
ln -s "$(command -v umount)" $r/bin/umount
ln -s "$(command -v losetup)" $r/sbin/losetup
printf 'root:x:0:0:root:/root:/bin/sh\n' >$r/etc/passwd
printf 'root:x:0:\nadministrators:x:990:root\n' >$r/etc/group
: >$r/etc/zelkinfo.conf
: >$r/etc/exports_zelk
# The scratch folder is a shared folder on the volume /tmp.
printf '[/tmp]\nflags = 1\n' >$r/usr/zelk/etc/volumes.conf
printf '[%s]\npath = %s\nstatus = 0\n' "$share" "$scratch" >$r/usr/zelk/etc/shares.conf

step() { echo; echo "\$ $*"; "$@"; }

mkdir -p $scratch/content $scratch/image "$mount_point"
echo "Hello from a disk image mounted by libzelkmount." >$scratch/content/README.txt
step xorriso -as mkisofs -quiet -R -J -V ZELKDEMO -o $scratch/image/demo.iso $scratch/content
echo
echo "# Images are tried as UDF first, then as ISO 9660: the mount program's"
echo "# complaint about the UDF try is expected."
step "$zelkmount" add iso $scratch/image/demo.iso "$mount_point" --actor root
step "$zelkmount" list
echo; echo "\$ grep ' $mount_point ' /proc/mounts"; grep -F " $mount_point " /proc/mounts
step cat "$mount_point/README.txt"
echo
echo "# The mount program set the loop device up to free itself at the unmount,"
echo "# so the detach that follows the unmount may find it gone already."
step "$zelkmount" umount "$mount_point"
echo
if findmnt --mountpoint "$mount_point" >/dev/null; then
  echo "demo: $mount_point is still mounted" >&2
  exit 1
fi
echo "demo: the image was mounted, read and unmounted"
