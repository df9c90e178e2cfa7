# Sourced inside the guest: makes the guest look like an appliance to the
# library. The library's data files live under the system root
# ZELKMOUNT_ROOT=/appliance; the programs it runs are links there to the real
# ones, the mount table is the real one, and users and groups are the guest's
# own (made with useradd in the /etc overlay), so every mount is a real mount.
#
# The appliance it describes:
#   volume /vol1 (takes mounts)
#   shared folders homes (/vol1/homes), public (/vol1/public) and exported
#   (/vol1/exported, which has an NFS rule)
#   users admin (group administrators), alice and bob, with their homes at
#   /var/lib/zelk/homes/NAME, the platform's home root, a link to /vol1/homes

export ZELKMOUNT_ROOT=/appliance
export GTEST_COLOR=no
readonly APPLIANCE_ROOT=$ZELKMOUNT_ROOT
readonly MOUNT_CONF=$APPLIANCE_ROOT/usr/zelk/etc/mount.conf
readonly NOTIFY_LOG=/run/zelkhoxnotify.log

# Every command of a scenario's set-up is checked: a failure ends the guest
# script with its message and status 1 before any case runs.
must() {
  "$@" && return 0
  local status=$?
  echo "set-up failed (status $status): $*" >&2
  exit 1
}

# check NAME COMMAND...: one case of a scenario's shell checks, in the
# summary's words; failures counts the cases that failed.
failures=0
check() {
  local name=$1; shift
  if "$@"; then
    echo "[       OK ] $name"
  else
    echo "[  FAILED  ] $name"
    failures=$((failures + 1))
  fi
}

# Settings lines for "/etc/zelkinfo.conf" are the arguments, "key = value".
appliance_setup() {
  local r=$APPLIANCE_ROOT
  must mkdir -p $r/usr/zelk/etc $r/usr/zelk/bin $r/etc $r/proc $r/bin $r/sbin \
      $r/usr/sbin $r/usr/local/bin
  must ln -s /proc/self/mounts $r/proc/mounts
  must ln -s /sys $r/sys
  must ln -s /usr/bin/mount $r/bin/mount
  must ln -s /usr/bin/umount $r/bin/umount
  must ln -s /usr/sbin/losetup $r/sbin/losetup
  must ln -s /usr/sbin/mount.cifs $r/usr/sbin/mount.cifs
  must ln -s /usr/sbin/mount.nfs $r/usr/sbin/mount.nfs
  must ln -s /usr/bin/smbclient $r/usr/local/bin/smbclient
  must ln -s /etc/passwd $r/etc/passwd
  must ln -s /etc/group $r/etc/group
  # The notifier is the one program that stays a stand-in: it logs its
  # arguments, one run per line.
  printf '#!/bin/sh\necho "$*" >>%s\n' "$NOTIFY_LOG" >$r/usr/zelk/bin/zelkhoxnotify
  must chmod 0755 $r/usr/zelk/bin/zelkhoxnotify
  printf '%s\n' "$@" >$r/etc/zelkinfo.conf
  : >$r/etc/exports_zelk

  echo "/vol1/exported *(rw,no_subtree_check)" >$r/etc/exports_zelk
  lay_out_volume_and_users $r/usr/zelk/etc
}

# lay_out_volume_and_users CONF_DIR: the volume /vol1 and its shared folders
# homes, public and exported, registered in CONF_DIR, and the users admin (an
# administrator), alice and bob with their homes on it.
lay_out_volume_and_users() {
  must mkdir -p /vol1/homes /vol1/public /vol1/exported
  printf '[/vol1]\nflags = 1\n' >"$1/volumes.conf"
  printf '[homes]\npath = /vol1/homes\nstatus = 0\n\n[public]\npath = /vol1/public\nstatus = 0\n\n[exported]\npath = /vol1/exported\nstatus = 0\n' \
      >"$1/shares.conf"
  must chmod 0777 /vol1/public
  must mkdir -p /var/lib/zelk
  must ln -sfn /vol1/homes /var/lib/zelk/homes
  must groupadd administrators
  local user
  for user in admin alice bob; do
    must useradd -M -d /var/lib/zelk/homes/$user -s /usr/sbin/nologin $user
    must mkdir -p /vol1/homes/$user
    must chown $user: /vol1/homes/$user
  done
  must usermod -a -G administrators admin
}

# Loads modules; the scenario names what it needs.
load_modules() {
  must modprobe -a "$@"
}

# Loop devices and the image file systems. 32 loop devices from the start:
# the limit case needs 17 free ones, so that the 17th mount is refused for
# the limit and not for want of a device.
load_image_modules() {
  must modprobe loop max_loop=32
  load_modules isofs udf
}

# Results of a guest script: the programs print their own lines; these name
# the case for the summary that run-all prints.
readonly CASE_PASS="case passed:" CASE_FAIL="case failed:"
