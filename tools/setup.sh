#!/usr/bin/env bash
# Installs every Debian package that building the image and running its tests need.
# Safe to run again: apt-get skips what is already there.
#
# Usage: tools/setup.sh [--if-needed]
#   --if-needed  install only when something is missing (tools/boot-sample and tools/run-tests
#                start with this check, which costs a few milliseconds)
# Installing needs root: the script runs itself through sudo when it has not got it.
set -euo pipefail

packages=(
  build-essential cmake ninja-build git python3 ca-certificates pkg-config file strace
  gcc-arm-none-eabi binutils-arm-none-eabi libstdc++-arm-none-eabi-dev
  qemu-system-arm qemu-efi-arm qemu-user-static
  u-boot-qemu u-boot-tools
  device-tree-compiler mtools dosfstools
  swtpm swtpm-tools sbsigntool
  xz-utils liblzma-dev
  libfdt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev lld-14
  valgrind gcc-multilib g++-multilib
)
armel_libfdt=(/usr/lib/arm-linux-gnueabi/libfdt.a /opt/zarvo/armel/usr/lib/arm-linux-gnueabi/libfdt.a)
i386_libfdt=(/usr/lib/i386-linux-gnu/libfdt.a /opt/zarvo/i386/usr/lib/i386-linux-gnu/libfdt.a)

any_file() {
  local f
  for f in "$@"; do [ -f "$f" ] && return 0; done
  return 1
}

# Every package installed, and the two foreign libfdt archives in one of their places.
complete() {
  local status
  status=$(dpkg-query -W -f='${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null) || return 1
  ! grep -qv '^ii' <<<"$status" && any_file "${armel_libfdt[@]}" && any_file "${i386_libfdt[@]}"
}

if [ "${1:-}" = "--if-needed" ]; then
  # Without dpkg there is nothing this script could install.
  if ! command -v dpkg-query >/dev/null || complete; then
    exit 0
  fi
  echo "setup: packages the build or the tests need are missing: installing them" >&2
fi

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then
    exec sudo "$0" "$@"
  fi
  echo "setup: installing packages needs root, and there is no sudo: run tools/setup.sh as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt_install() { apt-get install -y -qq --no-install-recommends "$@"; }

# Debian's armel libfdt is the one linked into the image.
if ! dpkg --print-foreign-architectures | grep -qx armel; then
  dpkg --add-architecture armel
fi

apt-get update -qq

apt_install "${packages[@]}"

# The armel library comes through multiarch when the armel C library can sit beside the host's.
# When the two C library versions differ (a security update reached only one architecture), the
# package is unpacked into /opt/zarvo/armel instead: only its static archive is used.
if ! apt_install libfdt-dev:armel libc6:armel; then
  echo "setup: multiarch install of libfdt-dev:armel failed; unpacking it into /opt/zarvo/armel" >&2
  work=$(mktemp -d)
  (cd "$work" && apt-get download libfdt-dev:armel)
  rm -rf /opt/zarvo/armel
  mkdir -p /opt/zarvo/armel
  dpkg-deb -x "$work"/libfdt-dev_*_armel.deb /opt/zarvo/armel
  rm -rf "$work"
fi

# The stub's host tests also run as 32-bit programs (-m32), which link Debian's i386 libfdt.
# Only its static archive is used, unpacked into /opt/zarvo/i386.
if ! any_file "${i386_libfdt[@]}"; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
    apt-get update -qq
  fi
  work=$(mktemp -d)
  chmod 755 "$work"
  (cd "$work" && apt-get download libfdt-dev:i386)
  mkdir -p /opt/zarvo/i386
  dpkg-deb -x "$work"/libfdt-dev_*_i386.deb /opt/zarvo/i386
  rm -rf "$work"
fi
