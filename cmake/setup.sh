#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine (as root), then lays
# the JUCE module sources out under .deps/. Safe to run again: it skips what is already there.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
deps="$top/.deps"

[ "$(id -u)" = 0 ] || { echo "setup: run as root (it installs Debian packages)" >&2; exit 1; }

packages=(
  build-essential cmake ninja-build pkg-config git
  crossbuild-essential-armhf binutils-arm-linux-gnueabihf qemu-user
  libsodium-dev zlib1g-dev libcurl4-openssl-dev libcpp-httplib-dev libssl-dev openssl nlohmann-json3-dev
  libgtest-dev
  libsodium-dev:armhf libssl-dev:armhf zlib1g-dev:armhf libcurl4:armhf libcurl4-openssl-dev:armhf libc6:armhf libstdc++6:armhf libgtest-dev:armhf
  clang lld libclang-rt-14-dev
  shellcheck busybox dash curl unzip time util-linux e2fsprogs iproute2
  # What kvo-sandbox binds over or runs inside: systemd-run, systemctl, the CA bundle, mount and losetup.
  systemd ca-certificates mount
  nginx-light
)
# Each subsystem may name the extra packages its tests need.
for f in "$top"/tests/*/packages.txt; do
  [ -f "$f" ] && while read -r p; do [ -n "$p" ] && packages+=("$p"); done < "$f"
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  dpkg --print-foreign-architectures | grep -qx armhf || dpkg --add-architecture armhf
  apt-get update -qq
  # Nothing installed here is a service of this machine: nginx serves test trees inside the
  # sandbox only, so no package may start a daemon, and a new nginx is not enabled at boot.
  new_nginx=$(dpkg-query -W -f='${Status}' nginx 2>/dev/null | grep -q "install ok installed" || echo yes)
  policy=
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d && policy=yes
  fi
  status=0
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
  [ -z "$policy" ] || rm -f /usr/sbin/policy-rc.d
  [ "$status" = 0 ] || exit "$status"
  if [ -n "$new_nginx" ] && command -v systemctl >/dev/null; then
    systemctl disable --quiet nginx.service 2>/dev/null || true
  fi
fi

# kvo-sandbox binds its own /etc/hosts over the machine's, which no package provides.
[ -e /etc/hosts ] || printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >/etc/hosts

# The armhf build links these statically; without them it would fail halfway, so say so now.
for f in /usr/lib/arm-linux-gnueabihf/libsodium.a /usr/lib/arm-linux-gnueabihf/libcrypto.a /usr/lib/arm-linux-gnueabihf/libz.a /usr/lib/arm-linux-gnueabihf/libcurl.so.4; do
  [ -e "$f" ] || { echo "setup: the armhf libraries are missing ($f); 'dpkg --add-architecture armhf' and install libsodium-dev:armhf libssl-dev:armhf zlib1g-dev:armhf libcurl4:armhf" >&2; exit 1; }
done

# JUCE's module sources, taken out of Debian's packages without their GUI build dependencies.
if [ ! -f "$deps/juce/modules/juce_core/juce_core.cpp" ]; then
  work=$(mktemp -d)
  (cd "$work" && apt-get download -qq juce-modules-source-data 2>/dev/null && dpkg -x juce-modules-source-data_*.deb x)
  mkdir -p "$deps/juce"
  rm -rf "$deps/juce/modules"
  mkdir -p "$deps/juce/modules"
  cp -r "$work/x/usr/share/juce/modules/juce_core" "$work/x/usr/share/juce/modules/juce_cryptography" "$deps/juce/modules/"
  rm -rf "$work"
fi
[ -f "$deps/juce/modules/juce_core/juce_core.cpp" ] || { echo "setup: JUCE module sources unavailable" >&2; exit 1; }
# The power-cut test's virtual machine: Debian's own kernel with the modules the test loads, and a static busybox
# for its first shell, taken out of their packages without installing them.
vm="$deps/vm"
vm_modules=(loop dm-mod dm-log-writes crc16 crc32c_generic mbcache jbd2 ext4 exfat)
if [ ! -f "$vm/vmlinuz" ] || [ ! -x "$vm/busybox" ]; then
  work=$(mktemp -d)
  kernel=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')
  (cd "$work" && apt-get download -qq "$kernel" busybox-static 2>/dev/null &&
    dpkg -x linux-image-*.deb kernel && dpkg -x busybox-static_*.deb busybox)
  rm -rf "$vm"
  mkdir -p "$vm/modules"
  for m in "${vm_modules[@]}"; do
    find "$work/kernel/lib/modules" -name "$m.ko" -exec cp {} "$vm/modules/" \;
  done
  cp "$work/busybox/bin/busybox" "$vm/busybox"
  # the kernel last: its presence says the folder is complete
  cp "$work"/kernel/boot/vmlinuz-* "$vm/vmlinuz"
  rm -rf "$work"
fi
for m in "${vm_modules[@]}"; do
  [ -f "$vm/modules/$m.ko" ] || { echo "setup: the kernel package holds no module $m" >&2; exit 1; }
done
echo "setup: ready"
