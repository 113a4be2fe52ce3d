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
  swtpm swtpm-tools sbsigntool openssl
  xz-utils liblzma-dev
  libfdt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev lld-14
  valgrind gcc-multilib g++-multilib
)
# Two more builds of libfdt, of which only the static archive is used: Debian's armel one is
# linked into the image, the i386 one into the stub's 32-bit host tests. libfdt-dev cannot be
# installed for two architectures at once (another one replaces the host's), so each is
# unpacked into /opt/zarvo/ARCH.
foreign_libfdt=("armel arm-linux-gnueabi" "i386 i386-linux-gnu")

# Every package installed for the host (an instance for another architecture does not count)
# and every foreign libfdt unpacked.
complete() {
  local native status name state installed=" " entry
  native=$(dpkg --print-architecture)
  status=$(dpkg-query -W -f='${binary:Package} ${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null) || return 1
  while read -r name state; do
    [ "$state" = ii ] && installed+="${name%:"$native"} "
  done <<<"$status"
  for name in "${packages[@]}"; do
    [[ $installed == *" $name "* ]] || return 1
  done
  for entry in "${foreign_libfdt[@]}"; do
    set -- $entry
    [ -f "/opt/zarvo/$1/usr/lib/$2/libfdt.a" ] || return 1
  done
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
for entry in "${foreign_libfdt[@]}"; do
  set -- $entry
  dpkg --print-foreign-architectures | grep -qx "$1" || dpkg --add-architecture "$1"
done
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}"

for entry in "${foreign_libfdt[@]}"; do
  set -- $entry
  [ -f "/opt/zarvo/$1/usr/lib/$2/libfdt.a" ] && continue
  work=$(mktemp -d)
  chown _apt "$work" 2>/dev/null || true  # apt downloads as its own user when it may write there
  (cd "$work" && apt-get download "libfdt-dev:$1")
  rm -rf "/opt/zarvo/$1"
  mkdir -p "/opt/zarvo/$1"
  dpkg-deb -x "$work"/libfdt-dev_*_"$1".deb "/opt/zarvo/$1"
  rm -rf "$work"
done
