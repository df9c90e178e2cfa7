#!/usr/bin/env bash
# Builds what the demonstration needs and runs the project's main job: a real
# disk-image mount through the library. On a kernel with the iso9660/udf file
# systems (and as root) it runs here; on one without them it runs the same
# demonstration inside the throw-away qemu guest of the appliance tier. Its
# first line says which of the two, before anything is installed or built.
#
# It builds in the build folder of scripts/test.sh with the same options, and
# only the command and the libraries it links, so that the tests afterwards
# build only the rest.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/build-options.sh
demo=tests/appliance/demo
if [ ! -x "$demo" ]; then
  echo "demo: the appliance demonstration is not present in this checkout" >&2
  exit 1
fi
in_guest=0
"$demo" --where || { status=$?; [ $status -eq 1 ] || exit $status; in_guest=1; }

scripts/install-deps.sh build
[ $in_guest -eq 0 ] || scripts/install-deps.sh guest
mkdir -p "$main_build_dir"
log=$main_build_dir/demo-build.log
echo "demo: building zelkmount in $main_build_dir/ (log in $log)"
if ! { cmake -S . -B "$main_build_dir" "${main_build_options[@]}" &&
       cmake --build "$main_build_dir" -j "$(nproc)" --target zelkmount_tool; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "demo: the build failed (log in $log)" >&2
  exit 1
fi
exec "$demo" --quiet "$main_build_dir"
