#!/usr/bin/env bash
# Records the Codex rollouts that the Codex harness's tests read: runs the
# installed `codex exec` (npm @openai/codex 0.155.1, from
# scripts/install-deps.sh) offline, in a network namespace of its own,
# against responses_stub.py on 127.0.0.1, once per scenario, and copies the
# rollouts it wrote (sessions/YYYY/MM/DD/...) and the system skills of the
# fresh Codex home into the output folder. CI does not run this: it reads
# the committed files.
#
#   test/record/codex_rollouts.sh [output folder, default test/testdata/codex/recorded]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../testdata/codex/recorded}

if [[ -z ${PELLORA_RECORD_NETNS:-} ]]; then
  command -v codex >/dev/null || { echo "codex is not installed: run scripts/install-deps.sh" >&2; exit 1; }
  flags=-n
  [[ $(id -u) -eq 0 ]] || flags=-rn
  exec unshare "$flags" env PELLORA_RECORD_NETNS=1 "$0" "$@"
fi

ip link set lo up
work=$(mktemp -d)
stub_pid=
cleanup() {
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
model = "gpt-5.5"
model_provider = "stub"
approval_policy = "never"
sandbox_mode = "danger-full-access"

[model_providers.stub]
name = "stub"
base_url = "http://127.0.0.1:$port/v1"
wire_api = "responses"
env_key = "STUB_API_KEY"

[features]
multi_agent_v2 = true

[tools]
web_search = true
view_image = true
TOML

cd "$work/project"
git init -q
printf 'keep\n-- old\n' >a.txt
python3 -c 'import base64,sys; open("pixel.png","wb").write(base64.b64decode(
"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg=="))'

run() {
  timeout 180 codex exec --skip-git-repo-check "$@" </dev/null >>"$work/exec.log" 2>&1 || echo "codex exec $1: exit $?" >&2
}
run "Say hello."
run "Run two commands, one of them failing."
run "Apply the patch to a.txt and b.txt."
run "Start a helper and wait for it."
run "Look at the image $work/project/pixel.png."
run "Do a web search for pellora."

codex exec --skip-git-repo-check "Give a slow answer." </dev/null >>"$work/exec.log" 2>&1 &
slow=$!
sleep 10
kill -INT "$slow"
wait "$slow" || true

first=$(ls "$CODEX_HOME"/sessions/*/*/*/rollout-*.jsonl | head -1)
thread=${first: -42:36}
run resume "$thread" "Say hello again."

rm -rf "$out"
mkdir -p "$out"
cp -r "$CODEX_HOME/sessions" "$out/sessions"
# Of the system skills Codex put into its fresh home, only the front matter
# of each SKILL.md, which is all the command list reads.
for skill in "$CODEX_HOME"/skills/.system/*/SKILL.md; do
  [[ -e $skill ]] || continue
  rel=${skill#"$CODEX_HOME"/}
  mkdir -p "$out/home/$(dirname "$rel")"
  awk 'NR == 1 || !done { print } NR > 1 && /^---[[:space:]]*$/ { done = 1 }' "$skill" >"$out/home/$rel"
done
# The folder the sessions ran in, which the rollouts name as their cwd.
echo "$work/project" >"$out/project-dir"
echo "recorded $(find "$out/sessions" -name '*.jsonl' | wc -l) rollouts into $out"
