#!/usr/bin/env bash
# Builds the project and runs its tests.
#   scripts/test.sh              unit tier, then the appliance tier (as root)
#   scripts/test.sh --unit       unit tier only
#   scripts/test.sh --appliance  appliance tier only (root; boots a qemu guest)
#   scripts/test.sh --sanitize   unit tier built with AddressSanitizer and UBSan
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/build-options.sh
mode=${1:---all}
jobs=$(nproc)

build() {   # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

unit_tier() {   # unit_tier DIR
  ctest --test-dir "$1" -L unit -j "$jobs" --output-on-failure
}

case "$mode" in
  --all|--unit|--appliance|--sanitize) ;;
  *) echo "usage: scripts/test.sh [--all|--unit|--appliance|--sanitize]" >&2; exit 2 ;;
esac

scripts/install-deps.sh build
if [ "$mode" = --sanitize ]; then
  build build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_SANITIZE=address,undefined \
      -DZELK_BUILD_BENCH=OFF -DZELK_WERROR=ON
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 unit_tier build-sanitize
  exit 0
fi

build "$main_build_dir" "${main_build_options[@]}"
if [ "$mode" != --appliance ]; then
  unit_tier "$main_build_dir"
fi
if [ "$mode" != --unit ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "appliance tier: skipped (needs root to boot the guest and mount)"
  elif [ -x tests/appliance/run-all ]; then
    scripts/install-deps.sh guest
    status=0
    tests/appliance/run-all "$main_build_dir" || status=$?
    # 77: the host cannot boot the guest at all (no qemu or kernel); nothing failed.
    [ "$status" -eq 0 ] || [ "$status" -eq 77 ] || exit "$status"
  else
    echo "appliance tier: not present in this checkout"
  fi
fi
