# Shared by the end-to-end tests (sourced, not run): a demo workspace in the temporary HOME with
# free ports, the reference agent installed, and every outside service the run could reach (the
# literature sources, answer services and the model hub) pointed at a closed loopback port, so the
# run never leaves this machine. Sourced with the test's two arguments, the build and source
# directories: sets $build and $src and defines velmora() (the build's program; a script may
# define its own after sourcing); sets $ws.
# Usage: source "$(dirname "$0")/e2e_workspace.sh" "$@"
#        start_e2e_home                    (first, unless the script makes its own HOME)
#        make_demo_workspace <LLM provider> <iterations>
#        run_research_to_end <question>   (after make_demo_workspace; sets $inv)
#        start_model_server <mode>         (a stand-in model for the openai provider; before the run)

build=$1
src=$2
velmora() { "$build/bin/velmora" "$@"; }

# A run in a fresh temporary HOME with the Python face: sets and exports $home, removes it on exit
# after running $on_exit and shutting the services down, and ends the script as skipped (77)
# without the Python face or redis-server.
start_e2e_home() {
  home=$(mktemp -d -t velmora-e2e.XXXXXX)
  trap 'finish_e2e_home $?' EXIT
  export HOME="$home" VELMORA_RUNTIME=local PYTHONPATH="$build/python" NO_COLOR=1
  if ! python3 -c "import velmora.core.agents, velmora.orchestrators.swarm, velmora.ui.research_handler" 2>/dev/null; then
    echo "skipped: the Python face is not built"
    exit 77
  fi
  command -v redis-server >/dev/null || { echo "skipped: no redis-server"; exit 77; }
}

# The EXIT trap of a test with its own HOME: runs $on_exit, stops the processes in $e2e_pids that
# still run, shuts the services down and removes the HOME, ending with the test's own status. A
# process or service that will not stop fails a test that had passed or been skipped: it would
# outlive the test.
finish_e2e_home() {
  local status=$1 pid
  eval "${on_exit:-}"
  for pid in ${e2e_pids:-}; do
    if kill "$pid" 2>/dev/null || ! kill -0 "$pid" 2>/dev/null; then continue; fi
    echo "FAIL: process $pid could not be stopped"
    status=1
  done
  if ! HOME="$home" "$build/bin/velmora" shutdown >"$home/shutdown.log" 2>&1 9>&-; then
    echo "FAIL: the services of the test did not shut down:"
    cat "$home/shutdown.log"
    status=1
  fi
  rm -rf "$home"
  exit "$status"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
fail() { echo "FAIL: $*"; exit 1; }

make_demo_workspace() {
  local provider=$1 iterations=$2
  local closed bolt http
  closed="http://127.0.0.1:$(free_port)"
  bolt=$(free_port)
  http=$(free_port)
  redis_port=$(free_port)
  mkdir -p "$home/.velmora"
  printf 'redis:\n  port: %s\n' "$redis_port" >"$home/.velmora/config.yaml"
  velmora init demo >/dev/null
  ws="$home/.velmora/workspaces/demo"
  # Ports that no parallel run can share.
  sed -i "s/bolt_port: 7712/bolt_port: $bolt/; s/http_port: 7499/http_port: $http/" "$ws/velmora.yaml"
  sed -i "s/127.0.0.1:7712:7687/127.0.0.1:$bolt:7687/; s/127.0.0.1:7499:7474/127.0.0.1:$http:7474/" "$ws/docker-compose.yml"
  velmora agent install "$src/agents/research" --ws demo </dev/null >/dev/null
  [ -f "$ws/agent/Agent.py" ] || fail "the reference agent was not installed"
  {
    echo "LLM_PROVIDER=$provider"
    echo "VELMORA_MAX_ITERATIONS=$iterations"
    for var in VELMORA_HF_ENDPOINT VELMORA_PUBMED_URL VELMORA_OPENALEX_URL VELMORA_SEMANTIC_SCHOLAR_URL \
               VELMORA_BIORXIV_API VELMORA_ARXIV_URL VELMORA_PERPLEXITY_URL VELMORA_MISTRAL_URL \
               VELMORA_GOOGLE_SEARCH_URL; do
      echo "$var=$closed"
    done
  } >"$ws/.env"
}

# True while the demo workspace's agent runs. The status is read whole before it is searched:
# under pipefail, a `grep -q` that stops at its match can end the command with SIGPIPE, and the
# pipeline then fails though the agent runs.
agent_running() {
  local status
  status=$(velmora agent status demo)
  grep -q "Agent running" <<<"$status"
}

# Starts research on the demo workspace and waits until its agent has ended; sets $inv and $out
# (what `research` printed).
run_research_to_end() {
  out=$(velmora research "$1" --ws demo 2>&1)
  echo "$out"
  inv=$(echo "$out" | sed -n 's/^✓ Created investigation: //p')
  [ -n "$inv" ] || fail "no investigation was created"
  wait_for_agent_end 240
}

# Waits until the demo workspace's agent has ended, at most $1 seconds; fails when it still runs.
wait_for_agent_end() {
  for _ in $(seq 1 "$1"); do
    agent_running || return 0
    sleep 1
  done
  agent_running && fail "the run did not finish in time"
  return 0
}

# The run that run_research_to_end waited for ended as failed, for a reason matching the extended
# regular expression $1, and its investigation is marked failed; $2 names the run.
expect_failed_run() {
  local state
  tail -n 5 "$ws/logs/agent.log"
  grep -Eq "Research failed: $1" "$ws/logs/agent.log" || fail "$2 did not end as failed"
  state=$(velmora db query "MATCH (i:Investigation {id: '$inv'}) RETURN i.status AS status" --ws demo)
  grep -q '"failed"' <<<"$state" || fail "the investigation of $2 is not marked failed: $state"
}

# The stand-in model server of tests/support on a free port, answering as the word in $model_mode
# says (a test may write another word there at any time); each prompt's start goes to
# $model_prompts. Sets $model_port and $model_pid (stopped by the EXIT trap when the script adds it
# to $e2e_pids). The demo workspace (made after this) points the openai provider at it.
start_model_server() {
  model_port=$(free_port)
  model_mode="$home/model-mode"
  model_prompts="$home/model-prompts.log"
  echo "$1" >"$model_mode"
  python3 "$src/tests/support/model_server.py" "$model_port" "$model_mode" "$model_prompts" 9>&- &
  model_pid=$!
  for _ in $(seq 1 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $model_port))" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "the model server did not start"
}

# Points the demo workspace's openai provider at the model server.
use_model_server() {
  printf 'LLM_API_BASE=http://127.0.0.1:%s\nOPENAI_API_KEY=loopback-key\n' "$model_port" >>"$ws/.env"
}

# redis-cli on the global Redis, with the password that `start` made and keeps in the global
# configuration.
redis_cli() {
  local password
  password=$(awk '/^redis:/{r=1; next} /^[^ ]/{r=0} r && $1 == "password:" {print $2}' "$home/.velmora/config.yaml" | tr -d "'\"")
  REDISCLI_AUTH="$password" redis-cli -p "$redis_port" "$@"
}
