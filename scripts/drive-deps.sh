#!/usr/bin/env bash
# Installs the Debian 12 packages the drive build and its checks need on the
# build machine, skipping those already there. Run as root (or with sudo).
set -euo pipefail

packages=(
  debootstrap debian-archive-keyring qemu-user-static binutils
  file xvfb x11-utils xfonts-base
)

bash "$(dirname "$0")/install-deps.sh" "${packages[@]}"
