#!/usr/bin/env bash
# Installs every Debian package that building and testing pellora needs.
# Does nothing when they are all present; needs root (or sudo) otherwise.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config git
  # libraries
  libboost1.81-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libutf8proc-dev libre2-dev libfmt-dev libqrencode-dev libstb-dev
  libpugixml-dev
  # tests
  libgtest-dev libgmock-dev ffmpeg python3 curl
  # linker (the build falls back to lld or the default one without it)
  mold
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
