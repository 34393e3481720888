#!/usr/bin/env bash
# Records the Codex terminal screens that the screen reader's tests read:
# runs the installed Codex TUI (npm @openai/codex 0.155.1) in a private tmux
# server of 200x50, offline, in a network namespace of its own, against
# responses_stub.py on 127.0.0.1, and keeps `tmux capture-pane -e` (styled
# visible screen) and `-S -` (plain scrollback) of each scene. CI does not
# run this: it reads the committed files.
#
#   test/record/codex_screens.sh [output folder, default test/testdata/screens/codex]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../testdata/screens/codex}

if [[ -z ${PELLORA_RECORD_NETNS:-} ]]; then
  command -v codex >/dev/null || { echo "codex is not installed: run scripts/install-deps.sh" >&2; exit 1; }
  command -v tmux >/dev/null || { echo "tmux is not installed" >&2; exit 1; }
  flags=-n
  [[ $(id -u) -eq 0 ]] || flags=-rn
  exec unshare "$flags" env PELLORA_RECORD_NETNS=1 "$0" "$@"
fi

ip link set lo up
work=$(mktemp -d)
stub_pid=
export TMUX_TMPDIR=$work/tmux
mkdir -p "$TMUX_TMPDIR"
t() { tmux -L rec -f /dev/null "$@"; }
cleanup() {
  t kill-server 2>/dev/null || true
  [[ -n $stub_pid ]] && kill "$stub_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

python3 "$here/responses_stub.py" "$work/port" 2>"$work/stub.log" &
stub_pid=$!
for _ in $(seq 100); do [[ -s $work/port ]] && break; sleep 0.1; done
port=$(cat "$work/port")

export CODEX_HOME=$work/home
export STUB_API_KEY=stub
mkdir -p "$CODEX_HOME" "$work/project"
cat >"$CODEX_HOME/config.toml" <<TOML
model = "stub-model"
model_provider = "stub"

[model_providers.stub]
name = "stub"
base_url = "http://127.0.0.1:$port/v1"
wire_api = "responses"
env_key = "STUB_API_KEY"
TOML
(cd "$work/project" && git init -q)

mkdir -p "$out"
grab() {  # grab NAME: the styled screen and the plain scrollback
  t capture-pane -p -e -t rec:0 >"$out/$1.ansi"
  t capture-pane -p -S - -t rec:0 >"$out/$1.full"
}
waitfor() {  # waitfor TEXT [seconds]: until the screen shows TEXT
  for _ in $(seq $((${2:-30} * 10))); do
    t capture-pane -p -t rec:0 | grep -qF -- "$1" && return 0
    sleep 0.1
  done
  echo "never saw: $1" >&2
  t capture-pane -p -t rec:0 >&2
  return 1
}
keys() { t send-keys -t rec:0 "$@"; }

t new-session -d -s rec -x 200 -y 50 -c "$work/project" \
  "env CODEX_HOME=$CODEX_HOME STUB_API_KEY=stub codex; sleep 600"
waitfor "1. Yes, continue"
sleep 1
grab trust
keys Enter
waitfor "Ask Codex to do anything" 60 || waitfor "›" 5
sleep 2
grab idle
keys -l "/comp"
waitfor "/compact"
sleep 1
grab suggestion
keys End BSpace BSpace BSpace BSpace BSpace BSpace
sleep 1
keys -l "/status"
sleep 1
keys Enter
sleep 3
grab status
keys -l "/foo"
sleep 1
keys Enter
sleep 3
grab unrecognized
keys -l "/model"
sleep 1
keys Enter
sleep 3
grab model-view
keys Escape
sleep 2
keys -l "Be slow."
sleep 0.5
keys Enter
waitfor "esc to interrupt" 30
sleep 2
grab working
keys Escape
sleep 2
echo "codex $(codex --version) screens recorded into $out"
