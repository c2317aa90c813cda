#!/usr/bin/env bash
# Installs the Debian 12 packages the drive build and its checks need on the
# build machine, skipping those already there. Run as root (or with sudo).
set -euo pipefail

packages=(
  debootstrap debian-archive-keyring qemu-user-static binutils
  file xvfb x11-utils xfonts-base
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
