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
  libpugixml-dev libpng-dev zlib1g-dev
  # tests
  libgtest-dev libgmock-dev ffmpeg python3 curl
  # a private tmux server runs real agents in panes for the fake zellij
  tmux
  # code search outside a git repository
  ripgrep
  # the plugin sandbox: plugins run under bubblewrap, and not at all without it
  bubblewrap
  # linker (the build falls back to lld or the default one without it)
  mold
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$p")
done
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "installing: ${missing[*]}"
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The agents' command lines that tests use as real peers, each at the
# version its tests were written against: Claude Code's drives the
# end-to-end agent tests, Codex's the app-server tests (test/e2e/codex) and
# test/record/codex_rollouts.sh (the other tests read its recordings).
# Without the npm registry those skip.
npm_pin() {  # npm_pin PACKAGE VERSION COMMAND: installs unless COMMAND reports VERSION
  local package=$1 version=$2 command=$3
  "$command" --version 2>/dev/null | grep -qF "$version" && return 0
  if ! command -v npm >/dev/null; then
    $sudo apt-get install -y -q --no-install-recommends nodejs npm >/dev/null 2>&1 || true
  fi
  if ! $sudo timeout 600 npm install -g --no-fund --no-audit --fetch-retries=1 \
      "$package@$version" >/dev/null 2>&1; then
    echo "install-deps: could not install $package@$version from npm; what needs it will skip"
  fi
}
npm_pin @anthropic-ai/claude-code 2.1.348 claude
npm_pin @openai/codex 0.155.1 codex
