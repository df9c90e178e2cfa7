#!/usr/bin/env bash
# Builds the Debian packages of the tree (libzelkmount1, libzelkmount-dev,
# zelkmount, zelkmountd) with dpkg-buildpackage and checks them: lintian on the
# packages, systemd-analyze verify on the boot unit and the service's units as
# the packages install them, and systemd-analyze security on the service.
#
#   scripts/build-packages.sh [OUT_DIR]      (default: build/packages)
#
# ZELK_BUILD_JOBS caps the compilers run at once (default: every processor), for
# a machine that others build on too.
#
# The tree is copied to a scratch folder first (the tracked files and the new
# ones git does not ignore, as they are in the working tree), because
# dpkg-buildpackage writes its build folder into the tree and the packages
# next to it. OUT_DIR then holds the .deb files, the .changes and .buildinfo
# files and lintian.log.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
out=$(realpath -m -- "${1:-build/packages}")
scripts/install-deps.sh build packaging

version=$(tr -d ' \t\n' <VERSION)
package_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
if [ "$package_version" != "$version" ]; then
  echo "build-packages: debian/changelog is at $package_version, VERSION at $version: add a changelog entry" >&2
  exit 1
fi

scratch=$(mktemp -d /tmp/zelk-packages.XXXXXX)
trap 'rm -rf -- "$scratch"' EXIT
tree=$scratch/zelkmount-$version
mkdir -p "$tree"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$src" ls-files -z --cached --others --exclude-standard |
      tar -C "$src" --null -T - --ignore-failed-read -cf - | tar -C "$tree" -xf -
else
  tar -C "$src" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$tree" -xf -
fi

started=$SECONDS
echo "build-packages: dpkg-buildpackage in $tree"
(cd "$tree" && dpkg-buildpackage -b -us -uc -j"${ZELK_BUILD_JOBS:-$(nproc)}") >"$scratch/build.log" 2>&1 || {
  cat "$scratch/build.log" >&2
  echo "build-packages: dpkg-buildpackage failed" >&2
  exit 1
}
mkdir -p "$out"
rm -f -- "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
mv -- "$scratch"/*.deb "$scratch"/*.changes "$scratch"/*.buildinfo "$out/"
cp -- "$scratch/build.log" "$out/build.log"
echo "build-packages: built in $((SECONDS - started)) s:"
(cd "$out" && ls -1 -- *.deb | sed 's/^/  /')

# lintian: errors and warnings fail. Kept tags are overridden in debian/*.lintian-overrides,
# each with its reason. Until the tree installs a manual page, its absence is only told.
changes=$(ls -1 "$out"/*.changes)
suppress=()
if ! dpkg-deb -c "$out"/zelkmount_*.deb | grep -q 'usr/share/man/man1/zelkmount\.1'; then
  echo "build-packages: the tree installs no manual page yet: lintian's no-manual-page is not counted"
  suppress=(--suppress-tags no-manual-page)
fi
started=$SECONDS
status=0
lintian --fail-on error,warning --display-info --show-overrides "${suppress[@]}" "$changes" \
    >"$out/lintian.log" 2>&1 || status=$?
cat "$out/lintian.log"
if [ $status -ne 0 ]; then
  echo "build-packages: lintian found errors or warnings (status $status)" >&2
  exit 1
fi
echo "build-packages: lintian passed in $((SECONDS - started)) s"

# The units (the boot pass of zelkmount, the service of zelkmountd), checked as
# the packages install them, in a root that holds the packages and this
# machine's own units (the targets they are ordered after): their commands must
# be there. Whatever verify says is a fault, also what it "ignores" (an unknown
# setting, a value it cannot parse).
root=$scratch/installed
for deb in "$out"/libzelkmount1_*.deb "$out"/zelkmount_*.deb "$out"/zelkmountd_*.deb; do dpkg-deb -x "$deb" "$root"; done
for name in zelkmount-mount-all.service zelkmountd.service zelkmountd.socket; do
  unit=$(cd "$root" && find . -name "$name" -path '*/systemd/system/*' | sed 's|^\.||')
  [ -n "$unit" ] || { echo "build-packages: no package holds $name" >&2; exit 1; }
  cp -an /lib/systemd/system/. "$root${unit%/*}/"
  # Documentation=man:... would be looked up on this machine, not in the package.
  status=0
  said=$(systemd-analyze verify --man=no --root="$root" "$root$unit" 2>&1) || status=$?
  if [ $status -ne 0 ] || [ -n "$said" ]; then
    printf '%s\n' "$said" >&2
    echo "build-packages: systemd-analyze verify found faults in $unit (status $status)" >&2
    exit 1
  fi
  echo "build-packages: systemd-analyze verify passed on $unit"
done

# The service's exposure as systemd rates it from the installed unit (offline:
# no running systemd needed). 4.7 is where its hardening stands: the settings
# that would rate it lower (PrivateTmp, ProtectKernel*, ProtectSystem and the
# like) each give the service a mount namespace of its own, where its mounts
# never reach the host's (the boot scenario shows it under systemd). A weaker
# unit (a higher score) fails.
service_unit=$(cd "$root" && find . -name zelkmountd.service -path '*/systemd/system/*' | sed 's|^\.||')
status=0
systemd-analyze security --offline=yes --threshold=47 --root="$root" "$root$service_unit" || status=$?
if [ $status -ne 0 ]; then
  echo "build-packages: zelkmountd.service is exposed more than its 4.7 (status $status)" >&2
  exit 1
fi
