#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, runs the installed programs
# there, builds the consumer against it (CMake package and pkg-config, each
# asked for VERSION exactly; and by hand with exactly pkg-config's flags, shared
# and --static) and runs each program. Nothing sets LD_LIBRARY_PATH: what is
# installed below a prefix finds its libraries by itself, and each program is
# checked to load every library of the tree from the prefix.
#   check-install.sh BUILD_DIR RUNPATH   (RUNPATH: 1 when the build installs a
#   search path, ZELK_INSTALL_RPATH; 0 for a build meant for a system folder,
#   whose programs then run with LD_LIBRARY_PATH)
set -euo pipefail
build_dir=$(realpath -e -- "$1") installs_runpath=${2:-1}
unset LD_LIBRARY_PATH
source_dir=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d /tmp/zelkmount-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
# Given as a relative --prefix, as typed in the folder above it: no search path
# that the install writes may stay relative (the programs below run elsewhere).
(cd "${prefix%/*}" && cmake --install "$build_dir" --prefix "${prefix##*/}") >/dev/null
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
  for file in sbin/zelkmountd share/man/man8/zelkmountd.8 lib/systemd/system/zelkmountd.service lib/systemd/system/zelkmountd.socket \
              etc/pam.d/zelkmount share/zelkmount/web/index.html; do
    [ -e "$prefix/$file" ] || { echo "not installed: $file"; exit 1; }
  done
fi
soname=$(objdump -p "$prefix"/lib*/libzelkmount.so | awk '/SONAME/ {print $2}')
[ "$soname" = "libzelkmount.so.${version%%.*}" ] || { echo "unexpected SONAME '$soname'"; exit 1; }
libdir=$(realpath -e -- "$(dirname "$(ls "$prefix"/lib*/libzelkmount.so)")")
[ "$installs_runpath" = 1 ] || export LD_LIBRARY_PATH="$libdir"

# runs PROGRAM ARG...: the loader finds every library of the tree that PROGRAM
# needs, in the prefix (not one of another install), and PROGRAM succeeds.
runs() {
  local name path wrong=""
  while read -r name path; do
    [ "$(dirname "$(realpath -e -- "$path" 2>/dev/null)")" = "$libdir" ] || wrong+="  $name => $path"$'\n'
  done < <(ldd "$1" | awk '$1 ~ /^libzelk/ { print $1, ($3 == "not" ? "(not found)" : $3) }')
  if [ -n "$wrong" ]; then
    printf '%s: not loaded from %s:\n%s' "$1" "$libdir" "$wrong" >&2
    return 1
  fi
  "$@"
}
said=$(runs "$prefix/bin/zelkmount" --version)
[ "$said" = "zelkmount $version" ] || { echo "installed zelkmount --version says '$said'"; exit 1; }
if [ -x "$build_dir/service/zelkmountd" ]; then
  said=$(runs "$prefix/sbin/zelkmountd" --version)
  [ "$said" = "zelkmountd $version" ] || { echo "installed zelkmountd --version says '$said'"; exit 1; }
fi

# The library's package holds no command: a consumer finds it without one.
rm -- "$prefix/bin/zelkmount"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
cmake -S "$source_dir" -B "$prefix/consumer" \
      -DCMAKE_PREFIX_PATH="$prefix" -DZELK_EXPECTED_VERSION="$version" >/dev/null
cmake --build "$prefix/consumer" >/dev/null
runs "$prefix/consumer/consumer_cmake"
runs "$prefix/consumer/consumer_pkgconfig"
# A program built by hand with pkg-config's flags and nothing else, as a
# Makefile would: linked against the shared library alone, and with --static
# (every library it is linked with named).
for link in shared static; do
  asked=(--cflags --libs)
  [ $link = shared ] || asked+=(--static)
  flags=$(pkg-config "${asked[@]}" "zelkmount = $version")
  # shellcheck disable=SC2086
  "${CXX:-c++}" -std=c++17 -DZELK_EXPECTED_VERSION="\"$version\"" "$source_dir/consumer.cpp" $flags \
      -o "$prefix/consumer/consumer_by_hand_$link"
  runs "$prefix/consumer/consumer_by_hand_$link"
done
