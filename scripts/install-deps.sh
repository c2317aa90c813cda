#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the demo and the tests need, or
# the packages named as arguments, skipping those already there. Run as root
# (or with sudo available).
set -euo pipefail

packages=("$@")
[ ${#packages[@]} -gt 0 ] || packages=(
  build-essential cmake
  libpoco-dev libfltk1.3-dev libssl-dev zlib1g-dev
  libgtest-dev
  openjdk-17-jdk openssl ca-certificates
  xvfb xdotool x11-utils xfonts-base fonts-dejavu-core
  curl unzip time python3 ccache
  nginx-light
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
