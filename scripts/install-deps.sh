#!/usr/bin/env bash
# Installs, from Debian's archive, what the build and the tests need and the
# machine lacks. Usage: scripts/install-deps.sh [build|guest|fuzz|packaging|browser]...
#
# When another apt or dpkg run holds the package manager's locks (as on a
# machine that has just booted and runs its own updates), it says so and waits
# for them: up to ZELK_APT_LOCK_WAIT seconds (default 600), then it gives up.
set -euo pipefail

build_packages=(cmake make g++ pkg-config libgtest-dev libsodium-dev libcli11-dev nlohmann-json3-dev man-db bash-completion libcpp-httplib-dev libpam0g-dev libpam-wrapper libsystemd-dev prometheus
                ansible-core python3-pytest python3-pycodestyle yamllint)
# prometheus: its promtool checks the service's metrics in the unit tier; its
# server is never started nor enabled by this script (see below).
fuzz_packages=(clang libclang-rt-14-dev)
# The appliance tier: a qemu guest booting Debian's kernel, with image tools and
# NFS/SMB servers and clients that run inside it.
guest_packages=(qemu-system-x86 linux-image-amd64 xorriso udftools nfs-kernel-server samba
                cifs-utils smbclient busybox-static cpio kmod iproute2 xz-utils util-linux jq)
# The Debian packages of the tree: dpkg-buildpackage with debhelper, their
# check (lintian) and that of the boot unit (systemd-analyze).
packaging_packages=(debhelper dpkg-dev fakeroot lintian systemd)
# The browser tier: the administration page in a headless Chromium.
# npm fetches the accessibility audit (axe-core) into the build folder at the tier's first run.
browser_packages=(chromium chromium-driver python3-selenium npm)

wanted=()
[ $# -gt 0 ] || set -- build
for group in "$@"; do
  case "$group" in
    build) wanted+=("${build_packages[@]}") ;;
    fuzz) wanted+=("${fuzz_packages[@]}") ;;
    guest) wanted+=("${guest_packages[@]}") ;;
    packaging) wanted+=("${packaging_packages[@]}") ;;
    browser) wanted+=("${browser_packages[@]}") ;;
    *) echo "install-deps: unknown group '$group' (build, guest, fuzz, packaging, browser)" >&2; exit 2 ;;
  esac
done

# A command some machines bring from elsewhere than Debian's archive (Node.js
# with its own npm): there, Debian's package would conflict with it, and the
# command is all that is needed.
provided_by_command() {
  case "$1" in
    npm) command -v npm >/dev/null ;;
    *) return 1 ;;
  esac
}

missing=()
for package in "${wanted[@]}"; do
  provided_by_command "$package" && continue
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

lock_wait_s=${ZELK_APT_LOCK_WAIT:-600}
deadline=$((SECONDS + lock_wait_s))
locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock)

# lock_holder FILE: prints the process that holds a lock on FILE (apt and dpkg
# take fcntl locks, which /proc/locks lists by device and inode); fails when
# none does.
lock_holder() {
  local id
  id=$(stat -c '%Hd %Ld %i' "$1" 2>/dev/null) || return 1
  # shellcheck disable=SC2086
  id=$(printf '%02x:%02x:%s' $id)
  awk -v id="$id" '$(NF-2) == id { print $(NF-3); found = 1; exit } END { exit !found }' /proc/locks 2>/dev/null
}

# Waits until no other run holds the package manager's locks, saying once
# whose lock it waits for; gives up at the deadline.
wait_for_locks() {
  local told=0 lock pid
  while :; do
    pid=
    for lock in "${locks[@]}"; do
      if pid=$(lock_holder "$lock"); then break; fi
      pid=
    done
    [ -n "$pid" ] || return 0
    if [ $SECONDS -ge $deadline ]; then
      echo "install-deps: $lock is still held by process $pid after ${lock_wait_s} s; giving up" >&2
      exit 1
    fi
    if [ $told -eq 0 ]; then
      echo "install-deps: waiting for another package manager run to finish: $lock is held by process" \
           "$pid ($(cat /proc/"$pid"/comm 2>/dev/null || echo gone)); waiting up to $((deadline - SECONDS)) s" >&2
      told=1
    fi
    sleep 1
  done
}

# apt_get ARGS...: apt-get that waits for the locks. dpkg's lock is awaited by
# apt itself (DPkg::Lock::Timeout); "apt-get update" does not wait for the
# lists lock, so a run that lost the race for a lock is tried again.
apt_get() {
  local status errors
  while :; do
    wait_for_locks
    errors=$(mktemp)
    status=0
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get -o DPkg::Lock::Timeout=$((deadline > SECONDS ? deadline - SECONDS : 0)) "$@" 2>"$errors" || status=$?
    if [ $status -ne 0 ] && grep -q 'Could not get lock' "$errors" && [ $SECONDS -lt $deadline ]; then
      rm -f "$errors"
      sleep 1
      continue
    fi
    cat "$errors" >&2
    rm -f "$errors"
    return $status
  done
}

# Debian's prometheus starts its server (a listener on every address, port
# 9090) as it is installed, through its init script where systemd is not
# process 1, and enables it at boot. Nothing here wants that server: while the
# packages install, a policy (policy-rc.d, which invoke-rc.d and
# deb-systemd-invoke ask) refuses to start it, and it is disabled afterwards.
# A machine that has a policy of its own keeps it.
policy=/usr/sbin/policy-rc.d
policy_ours=0
installs_prometheus=0
[[ " ${missing[*]} " != *" prometheus "* ]] || installs_prometheus=1
keep_prometheus_stopped() {
  [ "$installs_prometheus" -eq 1 ] && [ ! -e "$policy" ] || return 0
  "${sudo[@]}" tee "$policy" >/dev/null <<'POLICY'
#!/bin/sh
# Written by zelkmount's scripts/install-deps.sh for the length of one install.
for arg in "$@"; do
  case "$arg" in
    --*) ;;
    prometheus|prometheus.service) exit 101 ;;
    *) exit 0 ;;
  esac
done
exit 0
POLICY
  "${sudo[@]}" chmod 0755 "$policy"
  policy_ours=1
}
release_policy() {
  [ "$policy_ours" -eq 0 ] || "${sudo[@]}" rm -f "$policy"
  [ "$installs_prometheus" -eq 1 ] || return 0
  "${sudo[@]}" update-rc.d prometheus disable >/dev/null 2>&1 || true
  if command -v deb-systemd-helper >/dev/null; then
    "${sudo[@]}" deb-systemd-helper disable prometheus.service >/dev/null 2>&1 || true
  fi
}

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "install-deps: installing ${missing[*]}"
apt_get update -qq
keep_prometheus_stopped
trap release_policy EXIT
apt_get install -y -qq --no-install-recommends "${missing[@]}"
