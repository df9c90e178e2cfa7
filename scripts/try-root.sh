#!/usr/bin/env bash
# Lays out a private system root for trying zelkmount without root and without
# an appliance, and prints how to use it.
#
#   scripts/try-root.sh DIR
#
# DIR (made when missing; it must be empty) lies in a shared folder on a volume,
# as the mount points' form /VOLUME/SHARE/... wants it: the volume is DIR's first
# component and the shared folder its first two, so /tmp/zelktry is itself the
# shared folder "zelktry" on the volume /tmp, and /tmp/try/me lies in the shared
# folder "try" (/tmp/try). Inside DIR:
#
#   DIR/system/          the system root: export ZELKMOUNT_ROOT=DIR/system
#   DIR/images/demo.iso  an image file to add (its content is never read here)
#   DIR/disc, DIR/backup empty folders for mount points
#
# The system root holds the files the library and the platform stand-in read:
# volumes.conf and shares.conf (the volume and the shared folder), etc/passwd and
# etc/group (you, an administrator), etc/zelkinfo.conf (the settings of a generic
# Linux host), etc/exports_zelk (no NFS rules), proc/mounts (a mount table of its
# own) and the programs the library runs. Those programs are stand-ins: they
# print what they were asked to do, and the mount programs add their mount to
# DIR/system/proc/mounts (umount takes it out) instead of mounting anything, so
# every command works without root and nothing on the machine changes.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)

usage() { echo "usage: scripts/try-root.sh DIR   (for example /tmp/zelktry)" >&2; exit 2; }
[ $# -eq 1 ] || usage
case "$1" in -*) usage ;; esac
dir=$(realpath -m -- "$1")
IFS=/ read -r _ volume_name share_name _ <<<"$dir"
if [ -z "$share_name" ]; then
  echo "try-root: $dir has no second component: the shared folder is /VOLUME/SHARE (for example /tmp/zelktry)" >&2
  exit 2
fi
volume=/$volume_name
share=$volume/$share_name
if [ -e "$dir" ] && { [ ! -d "$dir" ] || [ -n "$(ls -A -- "$dir")" ]; }; then
  echo "try-root: $dir exists and is not an empty folder; name a new one" >&2
  exit 1
fi

root=$dir/system
user=$(id -un) uid=$(id -u) gid=$(id -g)
mkdir -p "$dir/images" "$dir/disc" "$dir/backup" \
    "$root"/{etc,proc,bin,sbin,usr/sbin,usr/local/bin,usr/zelk/bin,usr/zelk/etc,var/lock}

printf '[%s]\nflags = 1\n' "$volume" >"$root/usr/zelk/etc/volumes.conf"
printf '[%s]\npath = %s\nstatus = 0\n' "$share_name" "$share" >"$root/usr/zelk/etc/shares.conf"
printf '%s:x:%s:%s:%s:%s:/bin/sh\n' "$user" "$uid" "$gid" "$user" "$dir" >"$root/etc/passwd"
printf '%s:x:%s:\nadministrators:x:101:%s\n' "$(id -gn)" "$gid" "$user" >"$root/etc/group"
# A generic kernel knows no appliance CIFS dialect, and util-linux umount has no -k.
printf 'cifs_version = default\ncifs_umount_flags = -f\nprogram_timeout = 10\n' >"$root/etc/zelkinfo.conf"
: >"$root/etc/exports_zelk"
: >"$root/proc/mounts"
echo "A disk image stands here; nothing reads it in a private system root." >"$dir/images/demo.iso"

# stand_in PATH BODY: a program of the root that says what it was asked to do.
stand_in() {
  {
    echo '#!/bin/bash'
    echo "# A stand-in made by scripts/try-root.sh: nothing is mounted for real."
    echo "table=$(printf '%q' "$root/proc/mounts")"
    # The mount table escapes blanks, tabs and backslashes as octal, as the kernel does.
    echo "escape() { printf '%s' \"\$1\" | sed -e 's/\\\\/\\\\134/g' -e 's/ /\\\\040/g' -e 's/\t/\\\\011/g'; }"
    echo "echo \"(stand-in) \$0 \$*\" >&2"
    printf '%s\n' "$2"
  } >"$root$1"
  chmod 0755 "$root$1"
}
add_mount='printf "%s %s %s rw 0 0\n" "$(escape "$source")" "$(escape "$target")" "$type" >>"$table"'
# An image's loop device names its backing file below /sys, as the kernel
# shows it: the library tells by it which image is mounted where.
stand_in /bin/mount 'type=none prev= source= target=
for a in "$@"; do [ "$prev" = -t ] && type=$a; prev=$a; source=$target; target=$a; done
loop=loop$(grep -c "^/dev/loop" "$table")
mkdir -p '"$(printf '%q' "$root")"'/sys/block/$loop/loop
printf "%s\n" "$source" >'"$(printf '%q' "$root")"'/sys/block/$loop/loop/backing_file
source=/dev/$loop
'"$add_mount"
stand_in /usr/sbin/mount.nfs 'source=$1 target=$2 type=nfs
'"$add_mount"
stand_in /usr/sbin/mount.cifs 'source=$1 target=$2 type=cifs
'"$add_mount"
stand_in /bin/umount 'for target; do :; done
kept=$(t=$(escape "$target") awk '"'"'$2 != ENVIRON["t"]'"'"' "$table")
printf "%s${kept:+\n}" "$kept" >"$table"'
# "losetup -f" names a free loop device: one past those in the table.
stand_in /sbin/losetup '[ "$1" != -f ] || echo "/dev/loop$(grep -c "^/dev/loop" "$table")"'
stand_in /usr/local/bin/smbclient 'exit 0'
stand_in /usr/zelk/bin/zelkhoxnotify 'exit 0'

# The command: the one on PATH, else the tree's own, built here when it is not
# built yet (the command and the libraries it links only, in the build folder
# and with the options of scripts/test.sh).
zelkmount=zelkmount
path_line=
if ! command -v zelkmount >/dev/null; then
  . "$src/scripts/build-options.sh"
  build_dir=$src/$main_build_dir
  if [ ! -x "$build_dir/tools/zelkmount" ]; then
    log=$build_dir/try-root-build.log
    mkdir -p "$build_dir"
    echo "try-root: building zelkmount in $build_dir/ (log in $log)" >&2
    if ! { cmake -S "$src" -B "$build_dir" "${main_build_options[@]}" &&
           cmake --build "$build_dir" -j "$(nproc)" --target zelkmount_tool; } >"$log" 2>&1; then
      tail -n 20 "$log" >&2
      echo "try-root: the build failed (log in $log; scripts/install-deps.sh build installs what it needs)" >&2
      exit 1
    fi
  fi
  path_line="  export PATH=$(printf '%q' "$build_dir/tools"):\$PATH"
fi

# The commands below are quoted for a shell, so that they can be pasted as they are.
q() { printf '%q' "$1"; }
cat <<TEXT
try-root: a private system root is ready in $root:
  volume $volume, shared folder "$share_name" ($share), user $user (an administrator),
  the image $dir/images/demo.iso and the empty folders $dir/disc and $dir/backup.
The mount programs there are stand-ins: they say what they were asked to do and
keep the mounts in $root/proc/mounts; nothing is mounted for real.

Try it:
  export ZELKMOUNT_ROOT=$(q "$root")
${path_line:+$path_line
}  $zelkmount add iso $(q "$dir/images/demo.iso") $(q "$dir/disc") --dry-run
  $zelkmount add iso $(q "$dir/images/demo.iso") $(q "$dir/disc") --auto
  $zelkmount add nfs 192.0.2.10:/export/backup $(q "$dir/backup") --nfs-version 3 --dry-run
  $zelkmount list
  $zelkmount mount-all --auto-only --dry-run
  $zelkmount umount $(q "$dir/disc")
  $zelkmount list --json

Remove it with: rm -r $(q "$dir")
TEXT
