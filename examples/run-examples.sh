#!/usr/bin/env bash
# Runs the header's examples in a private system root (scripts/try-root.sh) and
# checks what they say and leave: an image added, mounted and stored; every
# refusal told in the library's words with nothing stored; a Section the Conf
# takes and one it refuses.
#   run-examples.sh SOURCE_DIR EXAMPLES_DIR ZELKMOUNT_DIR
set -uo pipefail
src=$1 examples=$2
export PATH=$3:$PATH
unset ZELKMOUNT_ROOT
top=$(mktemp -d /tmp/zelkexample-XXXXXX) || exit 1
trap 'rm -rf -- "$top"' EXIT
dir=$top/try
"$src/scripts/try-root.sh" "$dir" >/dev/null || { echo "FAILED: try-root.sh"; exit 1; }
export ZELKMOUNT_ROOT=$dir/system
conf=$ZELKMOUNT_ROOT/usr/zelk/etc/mount.conf
user=$(id -un)
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# run EXPECTED_STATUS EXPECTED_TEXT PROGRAM ARGS...: its status and a line of its output.
run() {
  local status=$1 text=$2 out got
  shift 2
  out=$(timeout 20 "$@" 2>&1)
  got=$?
  [ "$got" -eq "$status" ] || fail "$* exited $got, not $status: $out"
  [[ $out == *"$text"* ]] || fail "$*: no \"$text\" in: $out"
  echo "ok $*"
}

run 0 "mounted $dir/images/demo.iso on $dir/disc" "$examples/add_image_mount" "$dir/images/demo.iso" "$dir/disc" "$user"
grep -qxF "[$dir/disc]" "$conf" || fail "the mount is not stored"
grep -qxF "status = connected" "$conf" || fail "the mount is not stored as connected"
grep -q "$dir/disc" "$ZELKMOUNT_ROOT/proc/mounts" || fail "the mount is not in the mount table"
before=$(cat "$conf")
run 3 "is configured already" "$examples/add_image_mount" "$dir/images/demo.iso" "$dir/disc" "$user"
run 3 "cannot be found: no such file or directory (ERR_OPEN_FAILED)" \
    "$examples/add_image_mount" "$dir/images/none.iso" "$dir/backup" "$user"
run 3 "no user named nobody-here (ERR_NO_SUCH_USER)" \
    "$examples/add_image_mount" "$dir/images/demo.iso" "$dir/backup" nobody-here
run 3 "the folder does not exist" "$examples/add_image_mount" "$dir/images/demo.iso" "$dir/none" "$user"
[ "$before" = "$(cat "$conf")" ] || fail "a refused add changed the configuration"
run 0 "attempt 1: taken; the Conf owns it" "$examples/own_section" "$dir/backup"
run 0 "attempt 2: refused (a section of this mount point is held already (or this very one) (ERR_BAD_PARAMETER)); the caller still owns it" \
    "$examples/own_section" "$dir/backup"
# The command undoes what the example made.
run 0 "unmounted and forgot $dir/disc" zelkmount umount "$dir/disc"

[ $failures -eq 0 ] && echo "examples: passed"
exit $((failures > 0))
