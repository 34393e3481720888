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

# Codex's command line at the release the Codex harness was checked against;
# only test/record/codex_rollouts.sh runs it (the tests read its recordings).
codex_version=0.155.1
if ! codex --version 2>/dev/null | grep -qF "$codex_version"; then
  if ! command -v npm >/dev/null || ! timeout 600 npm install -g --no-fund --no-audit "@openai/codex@$codex_version" >/dev/null 2>&1; then
    echo "install-deps: could not install @openai/codex@$codex_version from npm; recording Codex rollouts is skipped"
  fi
fi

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

# Claude Code's CLI, the real peer of the end-to-end agent tests, at the
# version they were written against. Without the npm registry the tests
# that need it skip.
claude_code=2.1.348
if [[ $(claude --version 2>/dev/null) != "$claude_code "* ]]; then
  if ! command -v npm >/dev/null; then
    $sudo apt-get install -y -q --no-install-recommends nodejs npm >/dev/null 2>&1 || true
  fi
  if ! $sudo npm install -g --no-fund --no-audit --fetch-retries=1 \
      "@anthropic-ai/claude-code@$claude_code" >/dev/null 2>&1; then
    echo "Claude Code $claude_code could not be installed with npm; the tests that drive it will skip"
  fi
fi
