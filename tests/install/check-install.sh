#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, builds the consumer against
# it (CMake package and pkg-config, each asked for VERSION exactly) and runs
# both programs.
set -euo pipefail
build_dir=$1
source_dir=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d /tmp/zelkmount-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
# Nothing may land outside the prefix: run as root, a destination fixed at
# configure time would write into the machine's own /usr/local or /etc.
outside=$(grep -v -- "^$prefix/" "$build_dir/install_manifest.txt" || true)
[ -z "$outside" ] || { printf 'installed outside the prefix:\n%s\n' "$outside"; exit 1; }
version=$(tr -d ' \t\n' < "$source_dir/../../VERSION")
for file in include/zelkmount.h include/zelkmount_version.h bin/zelkmount lib*/pkgconfig/zelkmount.pc \
            share/man/man1/zelkmount.1 share/bash-completion/completions/zelkmount; do
  compgen -G "$prefix/$file" >/dev/null || { echo "not installed: $file"; exit 1; }
done
if [ -x "$build_dir/service/zelkmountd" ]; then
  for file in sbin/zelkmountd share/man/man8/zelkmountd.8 lib/systemd/system/zelkmountd.service \
              etc/pam.d/zelkmount share/zelkmount/web/index.html; do
    [ -e "$prefix/$file" ] || { echo "not installed: $file"; exit 1; }
  done
fi
soname=$(objdump -p "$prefix"/lib*/libzelkmount.so | awk '/SONAME/ {print $2}')
[ "$soname" = "libzelkmount.so.${version%%.*}" ] || { echo "unexpected SONAME '$soname'"; exit 1; }
libdir=$(dirname "$(ls "$prefix"/lib*/libzelkmount.so)")
# The library's package holds no command: a consumer finds it without one.
rm -- "$prefix/bin/zelkmount"
PKG_CONFIG_PATH="$libdir/pkgconfig" cmake -S "$source_dir" -B "$prefix/consumer" \
      -DCMAKE_PREFIX_PATH="$prefix" -DZELK_EXPECTED_VERSION="$version" >/dev/null
cmake --build "$prefix/consumer" >/dev/null
LD_LIBRARY_PATH="$libdir" "$prefix/consumer/consumer_cmake"
LD_LIBRARY_PATH="$libdir" "$prefix/consumer/consumer_pkgconfig"
