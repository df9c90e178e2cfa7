#!/usr/bin/env bash
# scripts/try-root.sh lays out a private system root in which the built command
# works as the script says: the commands it prints are run as printed, in a
# folder whose path has a blank, and what they report and leave is checked.
# Then the refusals: a folder that is not empty, a path without a shared folder.
#   try-root-test.sh SOURCE_DIR ZELKMOUNT
set -uo pipefail
src=$1 zelkmount=$2
export PATH=$(dirname "$zelkmount"):$PATH
unset ZELKMOUNT_ROOT
share=$(mktemp -d /tmp/zelktry-XXXXXX) || exit 1
trap 'rm -rf -- "$share"' EXIT
dir="$share/try root"
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
contains() {   # contains TEXT WANTED WHAT
  [[ "$1" == *"$2"* ]] || fail "$3: no \"$2\" in:"$'\n'"$1"
}

made=$("$src/scripts/try-root.sh" "$dir" 2>&1) || fail "try-root.sh $dir: status $?: $made"
contains "$made" "export ZELKMOUNT_ROOT=" "the instructions"
contains "$made" "shared folder \"${share##*/}\" ($share)" "the layout"
# The commands exactly as printed under "Try it:", run one after the other.
commands=$(printf '%s\n' "$made" | sed -n '/^Try it:$/,/^$/s/^  //p')
[ -n "$commands" ] || fail "no commands printed"
ran=$(bash -e -c "$commands" 2>&1) || fail "the printed commands: status $?:"$'\n'"$ran"
echo "$ran"
contains "$ran" "'$dir/system/bin/mount' -o ro,loop" "the dry run's plan"
contains "$ran" "mounted $dir/images/demo.iso on $dir/disc" "the add"
# The table writes the blank of the folder's name as findmnt does.
listed=${dir// /\\x20}
contains "$ran" "$listed/disc  $listed/images/demo.iso" "the list"
contains "$ran" "unmounted and forgot $dir/disc" "the umount"
[ "$(printf '%s\n' "$ran" | tail -n 1)" = "[]" ] || fail "the last list is not empty"
[ ! -s "$dir/system/proc/mounts" ] || fail "the stand-in mount table is left with: $(cat "$dir/system/proc/mounts")"
# The dry runs stored nothing: the backup folder was never added.
! grep -q backup "$dir/system/usr/zelk/etc/mount.conf" || fail "a dry run stored its mount"

again=$("$src/scripts/try-root.sh" "$dir" 2>&1)
[ $? -eq 1 ] || fail "a folder that is not empty is used: $again"
contains "$again" "not an empty folder" "the refusal of a used folder"
top=$("$src/scripts/try-root.sh" /tmp 2>&1)
[ $? -eq 2 ] || fail "a path without a shared folder is used: $top"
contains "$top" "/VOLUME/SHARE" "the refusal of /tmp"

[ $failures -eq 0 ] && echo "try-root: passed"
exit $((failures > 0))
