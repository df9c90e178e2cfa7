#!/usr/bin/env bash
# The bash completion, sourced in bash as bash-completion would, over a private
# system root whose configuration holds two mounts: it completes commands,
# options, kinds, columns and the configured mount points (asked of the
# command, a blank in a name included).
# Usage: completion_test.sh ZELKMOUNT COMPLETION
set -u
zelkmount=$1 completion=$2

root=$(mktemp -d /tmp/zmcomp-XXXXXX) || exit 1
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/usr/zelk/etc" "$root/proc"
: >"$root/proc/mounts"
cat >"$root/usr/zelk/etc/mount.conf" <<'CONF'
[general]
iso admin only = yes

[/vol1/share/disc one]
type = iso
source = /vol1/share/images/disc one.iso
mount point = /vol1/share/disc one
actor = admin
status = connected

[/vol1/share/backup]
type = nfs
source = 192.0.2.10:/export/backup
mount point = /vol1/share/backup
actor = admin
status = fail
CONF
export ZELKMOUNT_ROOT=$root
PATH=$(dirname "$zelkmount"):$PATH
export PATH

failures=0
# expect "WORDS..." -- REPLY...: the completion of the last word is exactly REPLY.
expect() {
  local -a words=() wanted=()
  while [ "$1" != -- ]; do words+=("$1"); shift; done
  shift
  wanted=("$@")
  local got
  got=$(timeout 20 bash -c '
    source "$1" || exit 1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(( $# - 1 ))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    _zelkmount
    printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "${words[@]}")
  local expected
  expected=$(printf '%s\n' "${wanted[@]}")
  if [ "$got" = "$expected" ]; then
    echo "[       OK ] ${words[*]}"
  else
    echo "[  FAILED  ] ${words[*]}"
    echo "  wanted: $(printf '[%s] ' "${wanted[@]}")"
    echo "  got:    $(printf '[%s] ' $got)"
    failures=$((failures + 1))
  fi
}

expect zelkmount lis -- list
expect zelkmount mount -- mount-all
expect zelkmount add "" -- iso nfs cifs
expect zelkmount help privilege "" -- show set
expect zelkmount list --no -- --noheadings
expect zelkmount umount --dr -- --dry-run
expect zelkmount mount-all --type "" -- iso nfs cifs remote all
expect zelkmount add nfs --protocol "" -- tcp udp
expect zelkmount list -o TYPE,MOUNT -- TYPE,MOUNTED TYPE,MOUNTPOINT
# After "+", which adds to the default columns; a column given is not offered again.
expect zelkmount list -o +D -- +DATE
expect zelkmount list -o +ACTOR,A -- +ACTOR,AUTO +ACTOR,ACCOUNT
expect zelkmount list -o TYPE,T -- 
expect zelkmount list -o MOUNTPOINT,MOUNT -- MOUNTPOINT,MOUNTED
# The volumes that hold configured mounts.
expect zelkmount volume "" -- /vol1
expect zelkmount volume /v -- /vol1
expect zelkmount umount "" -- '/vol1/share/disc\ one' /vol1/share/backup
expect zelkmount --lock-wait 5 remount /vol1/share/d -- '/vol1/share/disc\ one'
expect zelkmount list --mount-point /vol1/share/b -- /vol1/share/backup
expect zelkmount check /vol1/share/b -- /vol1/share/backup
expect zelkmount check --repair "" --
expect zelkmount check --re -- --repair
expect zelkmount events /vol1/share/b -- /vol1/share/backup
expect zelkmount events /vol1/share/backup "" --
expect zelkmount volume /vol1 "" -- mount umount
# "--type=" reaches the completion as "--type" "=" "".
expect zelkmount list --type = -- iso nfs cifs remote all
expect zelkmount list --type = r -- remote
expect zelkmount --lock-wait = 5 forget /vol1/share/b -- /vol1/share/backup
# --service, a global option that takes no value: before the command and after it,
# and the command and its mount points still found after it.
expect zelkmount --se -- --service
expect zelkmount list --ser -- --service
expect zelkmount --service umo -- umount umount-all
expect zelkmount --service umount /vol1/share/b -- /vol1/share/backup
expect zelkmount -v --service --lock-wait 5 check /vol1/share/d -- '/vol1/share/disc\ one'

# The mount points come from the command, which knows the file's format and
# the system root; the completion reads no configuration of its own.
if grep -n 'mount\.conf\|/usr/zelk' "$completion"; then
  echo "[  FAILED  ] the completion reads the configuration itself"
  failures=$((failures + 1))
fi

exit $((failures > 0))
