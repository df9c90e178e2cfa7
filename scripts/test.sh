#!/usr/bin/env bash
# Builds the project and runs its tests.
#   scripts/test.sh              unit tier, browser tier, then (as root) the Debian packages and the appliance tier
#   scripts/test.sh --unit       unit tier only
#   scripts/test.sh --appliance  appliance tier only (root; boots a qemu guest)
#   scripts/test.sh --sanitize   unit tier built with AddressSanitizer and UBSan
#   scripts/test.sh --browser    browser tier only (the administration page in a headless Chromium)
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

browser_tier() {   # browser_tier DIR: as root, the packages it needs are installed first
  [ "$(id -u)" -ne 0 ] || scripts/install-deps.sh browser
  ctest --test-dir "$1" -L browser --verbose   # its steps, or why it was skipped
}

case "$mode" in
  --all|--unit|--appliance|--sanitize|--browser) ;;
  *) echo "usage: scripts/test.sh [--all|--unit|--appliance|--sanitize|--browser]" >&2; exit 2 ;;
esac

scripts/install-deps.sh build
if [ "$mode" = --sanitize ]; then
  build build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_SANITIZE=address,undefined \
      -DZELK_BUILD_BENCH=OFF -DZELK_WERROR=ON
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 unit_tier build-sanitize
  exit 0
fi

build "$main_build_dir" "${main_build_options[@]}"
if [ "$mode" = --browser ]; then
  browser_tier "$main_build_dir"
  exit 0
fi
if [ "$mode" != --appliance ]; then
  unit_tier "$main_build_dir"
fi
if [ "$mode" = --all ]; then
  browser_tier "$main_build_dir"
fi
if [ "$mode" != --unit ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "appliance tier: skipped (needs root to boot the guest and mount)"
  elif [ -x tests/appliance/run-all ]; then
    scripts/install-deps.sh guest packaging
    # The packages scenario installs the tree's Debian packages in the guest.
    scripts/build-packages.sh "$main_build_dir/packages"
    status=0
    tests/appliance/run-all "$main_build_dir" || status=$?
    # 77: the host cannot boot the guest at all (no qemu or kernel); nothing failed.
    [ "$status" -eq 0 ] || [ "$status" -eq 77 ] || exit "$status"
  else
    echo "appliance tier: not present in this checkout"
  fi
fi
