#!/usr/bin/env bash
# Installs, from Debian's archive, what the build and the tests need and the
# machine lacks. Usage: scripts/install-deps.sh [build|guest|fuzz]...
set -euo pipefail

build_packages=(cmake make g++ pkg-config libgtest-dev libsodium-dev libcli11-dev nlohmann-json3-dev libcpp-httplib-dev)
fuzz_packages=(clang libclang-rt-14-dev)
# The appliance tier: a qemu guest booting Debian's kernel, with image tools and
# NFS/SMB servers and clients that run inside it.
guest_packages=(qemu-system-x86 linux-image-amd64 xorriso udftools nfs-kernel-server samba
                cifs-utils smbclient busybox-static cpio kmod iproute2 xz-utils util-linux jq)

wanted=()
[ $# -gt 0 ] || set -- build
for group in "$@"; do
  case "$group" in
    build) wanted+=("${build_packages[@]}") ;;
    fuzz) wanted+=("${fuzz_packages[@]}") ;;
    guest) wanted+=("${guest_packages[@]}") ;;
    *) echo "install-deps: unknown group '$group' (build, guest, fuzz)" >&2; exit 2 ;;
  esac
done

missing=()
for package in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "install-deps: installing ${missing[*]}"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
