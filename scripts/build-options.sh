# Sourced by the scripts that build the tree: the one set of cmake options of
# the main build folder, so that scripts/demo.sh, scripts/test.sh and
# scripts/build-packages.sh share one build and none rebuilds what another built.
# shellcheck shell=bash
main_build_dir=build
main_build_options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_WERROR=ON)
