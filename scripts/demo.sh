#!/usr/bin/env bash
# Builds the project and runs its main job: a real disk-image mount through the
# library. On a kernel with the iso9660/udf file systems (and as root) it runs
# here; on one without them it runs the same demonstration inside the
# throw-away qemu guest of the appliance tier.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
if [ -x tests/appliance/demo ]; then
  scripts/install-deps.sh guest
  exec tests/appliance/demo build
fi
echo "demo: the appliance demonstration is not present in this checkout" >&2
exit 1
