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
#   - the service's files are where zelkmountd puts them (program, manual
#     page, unit, PAM file, page files); the installed zelkmountd, started by
#     hand as its unit's ExecStart line (the guest has no systemd), makes one
#     real mount for alice, who is not root, through its socket, and ends on
#     SIGTERM;
#   - a tiny program built against libzelkmount-dev, with pkg-config and with
#     CMake's find_package, runs on the installed library;
#   - dpkg --purge of the four leaves none of their files, conffiles or unit
#     links behind.
set -u
src=$1 build=$2
. "$src/tests/appliance/lib/appliance.sh"

mounted() { findmnt -rn --mountpoint "$1" >/dev/null; }

version=$(tr -d ' \t\n' <"$src/VERSION")
debs=()
packages=(libzelkmount1 libzelkmount-dev zelkmount zelkmountd)
for package in "${packages[@]}"; do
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
# Units the build machine itself installed below /usr/local would be found
# before the packages' own (systemctl looks there first): the guest leaves them out.
must rm -f /usr/local/lib/systemd/system/zelkmount*.service
# man-db's trigger would index every manual page of the shared /usr, minutes
# under emulation; the packages' own pages are checked by name below.
must rm -f /var/lib/man-db/auto-update
# phase NAME: where the scenario is, and when.
phase() { echo "---- $1 ($SECONDS s)"; }
phase "dpkg -i"
check "dpkg -i installs the four packages" dpkg -i "${debs[@]}"
installed() {   # installed PACKAGE: dpkg says it is installed at the tree's version
  [ "$(dpkg-query -W -f='${Status} ${Version}' "$1")" = "install ok installed $version" ]
}
check "dpkg knows them installed" eval 'installed libzelkmount1 && installed libzelkmount-dev &&
  installed zelkmount && installed zelkmountd'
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
phase "one real mount with the installed command"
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
  [[ "$exec_start" == "/usr/bin/zelkmount "*"mount-all --auto-only "* ]] && $exec_start && mounted $mp'
check "umount with the installed command" eval 'zelkmount umount $mp && ! mounted $mp'

# ---- the service, as the zelkmountd package installs it ----
phase "the service"
# owned_by PACKAGE PATH...: each path is there and dpkg names PACKAGE as its owner.
owned_by() {
  local package=$1 path; shift
  for path; do
    [ -e "$path" ] && [ "$(dpkg -S "$path" 2>/dev/null)" = "$package: $path" ] ||
        { echo "  $path: not there or not $package's"; return 1; }
  done
}
service_unit=/lib/systemd/system/zelkmountd.service
socket_unit=/lib/systemd/system/zelkmountd.socket
check "zelkmountd's files: the program, its manual page, the units, the PAM file, the page" eval '
  owned_by zelkmountd /usr/sbin/zelkmountd /usr/share/man/man8/zelkmountd.8.gz $service_unit $socket_unit \
      /etc/pam.d/zelkmount /usr/share/zelkmount/web/index.html /usr/share/zelkmount/web/app.js \
      /usr/share/zelkmount/web/app.css &&
  cmp /etc/pam.d/zelkmount "$src/packaging/pam.d/zelkmount" &&
  dpkg-query -W -f="\${Conffiles}" zelkmountd | grep -q "^ /etc/pam.d/zelkmount " &&
  ldd /usr/sbin/zelkmountd | grep -E "libzelkmount\.so\.1 => (/usr)?/lib/$multiarch/libzelkmount\.so\.1" &&
  /usr/sbin/zelkmountd --version | grep -Fx "zelkmountd $version"'
check "  the units are enabled, their links to the package's units" eval \
    '[ "$(readlink /etc/systemd/system/multi-user.target.wants/zelkmountd.service)" = $service_unit ] &&
     [ "$(readlink /etc/systemd/system/sockets.target.wants/zelkmountd.socket)" = $socket_unit ]'
service_start=$(sed -n 's/^ExecStart=//p' $service_unit)
echo "  the service's unit runs: $service_start"
socket=$APPLIANCE_ROOT/run/zelkmount/zelkmount.sock
# The socket unit's folder, below the system root (the service, started without
# systemd, makes its own socket there).
must install -d -m 0755 $APPLIANCE_ROOT/run/zelkmount
must zelkmount privilege set --iso-admin-only no
$service_start >/run/zelkmountd.log 2>&1 &
service_pid=$!
for _ in $(seq 100); do [ -S $socket ] && break; sleep 0.1; done
check "the installed zelkmountd, started as its unit says, listens on the socket" eval '
  [ "$service_start" = /usr/sbin/zelkmountd ] && [ -S $socket ] && kill -0 $service_pid'
home=/vol1/homes/alice
must cp $image $home/pkg.iso
must chown alice: $home/pkg.iso
must setpriv --reuid=alice --regid=alice --init-groups mkdir $home/pkg-disc
as_alice() { setpriv --reuid=alice --regid=alice --init-groups "$@"; }
check "alice, who is not root, mounts her image through the service's socket" eval '
  as_alice zelkmount add iso $home/pkg.iso $home/pkg-disc && mounted $home/pkg-disc &&
  grep -q "read through the installed zelkmount" $home/pkg-disc/pkg.txt &&
  [ "$(zelkmount list --json | jq -r ".[] | select(.mount_point == \"$home/pkg-disc\") | .actor")" = alice ]'
check "  and unmounts it through the socket" eval 'as_alice zelkmount umount $home/pkg-disc && ! mounted $home/pkg-disc'
kill $service_pid
wait $service_pid
ended=$?
check "the installed zelkmountd ends on SIGTERM (exit 0)" eval '[ $ended -eq 0 ]'
grep -v '^$' /run/zelkmountd.log | sed 's/^/  zelkmountd: /'

# ---- a program built against the installed -dev package ----
phase "a program built against the -dev package"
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

# ---- purge: nothing of the packages stays ----
phase "purge"
# Every file and link the packages hold, their conffiles and their
# directories; dpkg keeps a directory only while another package holds it too
# (or something else is in it).
owned=$(dpkg -L "${packages[@]}" | sort -u)
conffiles=$(dpkg-query -W -f='${Conffiles}\n' "${packages[@]}" | awk 'NF { print $1 }')
check "dpkg --purge removes the four packages" dpkg --purge "${packages[@]}"
left_behind() {
  local path
  while IFS= read -r path; do
    [ -n "$path" ] && [ "$path" != /. ] || continue
    # A folder, or a link to one: the guest's /lib is a link to usr/lib.
    if [ -d "$path" ]; then
      [ -n "$(ls -A "$path")" ] || dpkg -S "$path" >/dev/null 2>&1 || echo "$path (an empty folder)"
    elif [ -e "$path" ] || [ -L "$path" ]; then
      echo "$path"
    fi
  done <<<"$owned
$conffiles"
  local name
  for name in zelkmount-mount-all.service zelkmountd.service zelkmountd.socket; do
    compgen -G "/etc/systemd/system/*/$name" || true
    compgen -G "/var/lib/systemd/deb-systemd-helper-enabled/*$name*" || true
  done
  compgen -G "/usr/share/zelkmount" || true
  compgen -G "/usr/share/doc/*zelkmount*" || true
}
check "  dpkg forgets them, and none of their files, conffiles or unit links stay" eval '
  ! dpkg-query -W "${packages[@]}" >/dev/null 2>&1 &&
  stayed=$(left_behind) && { [ -z "$stayed" ] || { printf "  left: %s\n" $stayed; false; }; }'

phase "done"
echo "packages scenario: $failures failed"
[ "$failures" -eq 0 ]
