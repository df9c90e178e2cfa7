# Inside the guest: the Debian packages of the tree, installed with dpkg -i
# and used as installed, never from the build tree. Arguments: source tree,
# build tree; the packages are the build tree's packages/*.deb
# (scripts/build-packages.sh).
#
# The guest's /usr is the host's, read-only: it gets a tmpfs overlay first, so
# that dpkg writes the packages' files into /usr (and /lib, a link to usr/lib)
# and its database into the /var overlay, as on an installed system. Then:
#   - the command, the library, the unit and the -dev files are where the
#     packages put them, and the command runs on the installed library;
#   - one real image mount with the installed command: add (mounted, read),
#     a reset, the boot pass as the installed unit's ExecStart runs it, umount;
#   - a tiny program built against libzelkmount-dev, with pkg-config and with
#     CMake's find_package, runs on the installed library.
set -u
src=$1 build=$2
. "$src/tests/appliance/lib/appliance.sh"

failures=0
check() {
  local name=$1; shift
  if "$@"; then
    echo "[       OK ] $name"
  else
    echo "[  FAILED  ] $name"
    failures=$((failures + 1))
  fi
}
mounted() { findmnt -rn --mountpoint "$1" >/dev/null; }

version=$(tr -d ' \t\n' <"$src/VERSION")
debs=()
for package in libzelkmount1 libzelkmount-dev zelkmount; do
  deb=$build/packages/${package}_${version}_$(dpkg --print-architecture).deb
  [ -f "$deb" ] || { echo "packages: skipped: no $deb (scripts/build-packages.sh builds it)"; exit 77; }
  debs+=("$deb")
done

# ---- a writable /usr, then dpkg -i ----
must mkdir -p /run/usr-overlay/upper /run/usr-overlay/work
must mount -t overlay overlay \
    -o lowerdir=/usr,upperdir=/run/usr-overlay/upper,workdir=/run/usr-overlay/work /usr
# The build tree's programs stay out of reach: only what the packages installed runs.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
unset LD_LIBRARY_PATH
check "dpkg -i installs the three packages" dpkg -i "${debs[@]}"
installed() {   # installed PACKAGE: dpkg says it is installed at the tree's version
  [ "$(dpkg-query -W -f='${Status} ${Version}' "$1")" = "install ok installed $version" ]
}
check "dpkg knows them installed" eval 'installed libzelkmount1 && installed libzelkmount-dev && installed zelkmount'
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
libdir=/usr/lib/$multiarch
check "the command is the package's and runs on the installed library" eval '
  [ "$(command -v zelkmount)" = /usr/bin/zelkmount ] &&
  [ "$(dpkg -S /usr/bin/zelkmount)" = "zelkmount: /usr/bin/zelkmount" ] &&
  ldd /usr/bin/zelkmount | grep -E "libzelkmount\.so\.1 => (/usr)?/lib/$multiarch/libzelkmount\.so\.1" &&
  ! ldd /usr/bin/zelkmount | grep -F "$build" &&
  zelkmount --version | grep -Fx "zelkmount $version"'
unit=/lib/systemd/system/zelkmount-mount-all.service
check "the boot unit is installed and enabled" eval '
  [ -f $unit ] && [ "$(dpkg -S $unit)" = "zelkmount: $unit" ] &&
  [ -L /etc/systemd/system/multi-user.target.wants/zelkmount-mount-all.service ]'
check "the -dev files are installed" eval '
  [ -f /usr/include/zelkmount.h ] && [ -L $libdir/libzelkmount.so ] &&
  [ -f $libdir/pkgconfig/zelkmount.pc ] && [ -f $libdir/cmake/zelkmount/zelkmountConfig.cmake ]'

# ---- one real mount with the installed command ----
load_image_modules
appliance_setup
image=/vol1/public/images/packages.iso
mp=/vol1/public/pkg-iso
must mkdir -p /run/pkg-content /vol1/public/images $mp
echo "read through the installed zelkmount" >/run/pkg-content/pkg.txt
must xorriso -as mkisofs -quiet -R -J -V ZELKPKG -o $image /run/pkg-content
chmod 0644 $image
check "add iso with the installed command mounts the image" eval '
  zelkmount add iso $image $mp --actor admin --auto && mounted $mp &&
  grep -q "read through the installed zelkmount" $mp/pkg.txt'
check "list --json shows it mounted" eval '
  [ "$(zelkmount list --json | jq -r ".[] | select(.mount_point == \"$mp\") | .mounted")" = true ]'
# As after a reboot: nothing mounted, then the boot pass exactly as the unit runs it.
umount -l $mp
exec_start=$(sed -n 's/^ExecStart=//p' $unit)
echo "  the unit runs: $exec_start"
check "the unit's ExecStart mounts it again" eval '
  [[ "$exec_start" == "/usr/bin/zelkmount mount-all --auto-only "* ]] && $exec_start && mounted $mp'
check "umount with the installed command" eval 'zelkmount umount $mp && ! mounted $mp'

# ---- a program built against the installed -dev package ----
consumer=/tmp/consumer
must cp -r "$src/tests/install" $consumer-src
check "pkg-config finds the installed package" eval '
  [ "$(pkg-config --modversion zelkmount)" = "$version" ] &&
  [ "$(realpath "$(pkg-config --variable=libdir zelkmount)")" = "$libdir" ]'
check "a program builds with pkg-config and with find_package" eval '
  cmake -S $consumer-src -B $consumer -DZELK_EXPECTED_VERSION=$version >/dev/null &&
  cmake --build $consumer >/dev/null'
check "both programs run on the installed library" eval '
  $consumer/consumer_cmake && $consumer/consumer_pkgconfig &&
  ldd $consumer/consumer_cmake | grep -E "libzelkmount\.so\.1 => (/usr)?/lib/$multiarch/" &&
  ldd $consumer/consumer_pkgconfig | grep -E "libzelkmount\.so\.1 => (/usr)?/lib/$multiarch/"'

echo "packages scenario: $failures failed"
[ "$failures" -eq 0 ]
