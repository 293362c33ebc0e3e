#!/usr/bin/env bash
# A folder shared between two daemons on this machine, in demo/share/ (the
# mode "share" of scripts/demo.sh runs this):
#
#   scripts/demo.sh share [--netns] [--clean] [--dir DIR] [--built DIR]
#
#   --netns      everything inside a network namespace of its own
#                (scripts/netns.sh loopback; needs root): the lines printed
#                at the end then start with `ip netns exec NS`
#   --clean      starts from an empty folder instead of reusing the last run's
#   --dir DIR    the folder to use instead of demo/share
#   --built DIR  the programs already built in DIR (a build tree) instead of
#                installing packages and building into build/
#
# It starts the relay program (the bootstrap node of both IPFS nodes, and
# the keeper's relay), then daemon A (keeper and share creator) and daemon
# B (member), each on free ports with its Kubo-compatible node; the nodes
# find each other's blocks through one IPFS_LOCAL_NETWORK folder. The
# disclaimer is shown once and the answer given to both daemons. Then it
# walks the cycle over JSON-RPC, one line per step with its result, and
# prints both daemons' JSON-RPC and WebDAV addresses. Ctrl-C (or SIGTERM)
# stops every process it started, by process id. Nothing outside the folder
# is written; the daemons' output is in a/daemon.log and b/daemon.log.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '4,13p' "$0" | sed 's/^# \{0,1\}//'; }

netns=no clean=no dir=demo/share built=""
while [ $# -gt 0 ]; do
  case "$1" in
    --netns) netns=yes ;;
    --clean) clean=yes ;;
    --dir) dir=${2:?--dir needs a folder}; shift ;;
    --built) built=${2:?--built needs a build tree}; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
  shift
done

if [ "$netns" = yes ] && [ "$(id -u)" -ne 0 ]; then
  echo "demo: --netns needs root (ip netns)" >&2
  exit 1
fi
if [ -z "$built" ]; then
  scripts/setup.sh
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$(nproc)" --target zarnu kubo_ipfs relay
  built=build
fi
built=$(cd "$built" && pwd)
zarnu=$built/daemon/zarnu
kubo=$built/tools/kubo/ipfs
relay=$built/tools/relay/relay
for program in "$zarnu" "$kubo" "$relay"; do
  [ -x "$program" ] || { echo "demo: no program $program" >&2; exit 1; }
done

if [ "$clean" = yes ]; then rm -rf "$dir"; fi
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
mkdir -p "$dir/relay" "$dir/network" "$dir/files" "$dir/a" "$dir/b"

# ---- Stopping: every process started here, by its id ----
netns_pid="" relay_pid="" a_pid="" b_pid=""
inside=()
stop_all() {
  trap - INT TERM EXIT
  local pid children=()
  for pid in $a_pid $b_pid; do
    # The daemon leaves its IPFS node running when it ends: the node goes
    # first, found as the daemon's child.
    kill -0 "$pid" 2>/dev/null || continue
    children+=($(ps -o pid= --ppid "$pid" || true))
  done
  for pid in "${children[@]}" $a_pid $b_pid $relay_pid; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  local deadline=$((SECONDS + 10))
  for pid in "${children[@]}" $a_pid $b_pid $relay_pid; do
    while kill -0 "$pid" 2>/dev/null && [ "$(ps -o stat= -p "$pid" | cut -c1)" != Z ]; do
      if [ $SECONDS -ge $deadline ]; then kill -KILL "$pid" 2>/dev/null || true; fi
      sleep 0.1
    done
  done
  wait $a_pid $b_pid $relay_pid 2>/dev/null || true
  if [ -n "$netns_pid" ]; then
    # It removes the namespace as it ends.
    kill -TERM "$netns_pid" 2>/dev/null || true
    wait "$netns_pid" 2>/dev/null || true
  fi
  echo "demo: stopped"
}
trap 'stop_all' EXIT
trap 'exit 130' INT TERM

# Waits until FILE holds TEXT while process PID lives; false when it ended
# or after SECONDS.
wait_for() {  # FILE TEXT PID SECONDS
  local deadline=$((SECONDS + $4))
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    kill -0 "$3" 2>/dev/null || return 1
    [ $SECONDS -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

if [ "$netns" = yes ]; then
  coproc NETNS { exec scripts/netns.sh loopback; }
  netns_pid=$NETNS_PID
  ns=""
  while read -r line <&"${NETNS[0]}"; do
    [ -n "$ns" ] || ns=${line%% *}
    [ "$line" != "netns: ready; Ctrl-C or end of input removes them" ] || break
  done
  [ -n "$ns" ] || { echo "demo: no network namespace" >&2; exit 1; }
  inside=(ip netns exec "$ns")
  echo "demo: inside the network namespace $ns"
fi

free_ports() {  # N: N free TCP ports where the daemons run
  "${inside[@]}" python3 - "$1" <<'PY'
import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))
PY
}

# ---- The relay: bootstrap node of both nodes, keeper's relay ----
read -r relay_port < <(free_ports 1)
# Emptied before the relay starts: the wait below must not find the last
# run's lines before the relay's own redirection has emptied it.
: >"$dir/relay/relay.log"
# Its key file keeps its peer id from run to run.
"${inside[@]}" "$relay" --listen "/ip4/127.0.0.1/tcp/$relay_port" --key-file "$dir/relay/key" \
  --allow-private-dialback >"$dir/relay/relay.log" 2>&1 &
relay_pid=$!
if ! wait_for "$dir/relay/relay.log" "Relay ready" "$relay_pid" 30; then
  echo "demo: the relay did not start:" >&2
  cat "$dir/relay/relay.log" >&2
  exit 1
fi
relay_address=$(sed -n 's/^Listening on //p' "$dir/relay/relay.log" | head -n 1)
echo "demo: relay at $relay_address"

# ---- Daemons A and B, waiting for consent ----
# Fresh ports at every run: the last run's may be taken by now.
read -r -a ports < <(free_ports 6)
start_daemon() {  # NAME KEEPER DAEMON WEBDAV
  local home=$dir/$1
  cat >"$home/config" <<JSON
{
  "protocol": { "keeper_port": $2 },
  "daemon": { "port": $3 },
  "webdav": { "port": $4 }
}
JSON
  # The Kubo-compatible node, unless a real Kubo was put there.
  mkdir -p "$home/kubo"
  if [ ! -e "$home/kubo/ipfs" ] || [ -L "$home/kubo/ipfs" ]; then ln -sfn "$kubo" "$home/kubo/ipfs"; fi
  rm -f "$home/consent"
  mkfifo "$home/consent"
  # As the relay's log, emptied before the daemon starts.
  : >"$home/daemon.log"
  (
    cd "$home"
    export IPFS_LOCAL_NETWORK=$dir/network
    exec "${inside[@]}" "$zarnu" <consent >daemon.log 2>&1
  ) &
}
start_daemon a "${ports[0]}" "${ports[1]}" "${ports[2]}"
a_pid=$!
exec {a_in}>"$dir/a/consent"
start_daemon b "${ports[3]}" "${ports[4]}" "${ports[5]}"
b_pid=$!
exec {b_in}>"$dir/b/consent"

# The disclaimer once, from A; the answer goes to both.
prompt="I accept [y/N]: "
if ! wait_for "$dir/a/daemon.log" "$prompt" "$a_pid" 30; then
  echo "demo: daemon A did not start:" >&2
  cat "$dir/a/daemon.log" >&2
  exit 1
fi
cat "$dir/a/daemon.log"
answer=""
read -r answer || true
[ -t 0 ] || echo "$answer"
printf '%s\n' "$answer" >&"$a_in"
printf '%s\n' "$answer" >&"$b_in"
exec {a_in}>&- {b_in}>&-
rm -f "$dir/a/consent" "$dir/b/consent"
for daemon in a b; do
  pid_var=${daemon}_pid
  if ! wait_for "$dir/$daemon/daemon.log" "Listening on " "${!pid_var}" 30; then
    # Without consent the daemon ends before its banner.
    if ! grep -q "Zarnu v" "$dir/$daemon/daemon.log"; then
      echo "demo: no consent, nothing started"
      exit 0
    fi
    echo "demo: daemon ${daemon^^} does not serve:" >&2
    cat "$dir/$daemon/daemon.log" >&2
    exit 1
  fi
done

# ---- The cycle over JSON-RPC ----
if ! "${inside[@]}" python3 - "$dir" "$relay_address" "${ports[1]}" "${ports[4]}" <<'PY'; then
import json, os, re, socket, subprocess, sys, time, urllib.request

folder, relay_address, a_port, b_port = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])


class Failed(Exception):
    pass


class Daemon:
    def __init__(self, name, port):
        self.name, self.port, self.home = name, port, os.path.join(folder, name.lower())

    def call(self, method, record=None):
        """The tagged output of METHOD: (tag, value)."""
        message = {"jsonrpc": "2.0", "id": 1, "method": method}
        if record is not None:
            message["params"] = [record]
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}/", data=json.dumps(message).encode(),
                                         headers={"Content-Type": "application/json"})
        try:
            reply = json.load(urllib.request.urlopen(request, timeout=300))
        except OSError as e:
            print(f"{method} on {self.name}: no answer ({e})", flush=True)
            raise Failed(method)
        if "result" not in reply:
            print(f"{method} on {self.name}: {json.dumps(reply.get('error', reply))}", flush=True)
            raise Failed(method)
        ((tag, value),) = reply["result"].items()
        return tag, value

    def step(self, method, record=None, show=None):
        """Runs METHOD and prints its line; a Failure ends the walk."""
        tag, value = self.call(method, record)
        if tag == "Failure":
            print(f"{method} on {self.name}: Failure {value}", flush=True)
            raise Failed(value)
        print(f"{method} on {self.name}: {show(value) if show else tag}", flush=True)
        return value


a, b = Daemon("A", a_port), Daemon("B", b_port)


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def prepare_node(d):
    """ipfs_init once, then at every run free ports and the relay as the only bootstrap entry."""
    repo = os.path.join(d.home, "repo")
    if os.path.exists(os.path.join(repo, "config")):
        print(f"ipfs_init on {d.name}: repository kept from the last run", flush=True)
    else:
        d.step("ipfs_init")
    with open(os.path.join(repo, "config")) as f:
        config = json.load(f)
    addresses = config["Addresses"]
    api, gateway, swarm = free_port(socket.SOCK_STREAM), free_port(socket.SOCK_STREAM), free_port(socket.SOCK_DGRAM)
    addresses["API"] = f"/ip4/127.0.0.1/tcp/{api}"
    addresses["Gateway"] = f"/ip4/127.0.0.1/tcp/{gateway}"
    addresses["Swarm"] = [re.sub(r"/(tcp|udp)/[0-9]+", rf"/\1/{swarm}", a) for a in addresses["Swarm"]]
    with open(os.path.join(repo, "config"), "r+") as f:  # in place: the file stays private
        f.truncate(0)
        json.dump(config, f, indent=2, sort_keys=True, ensure_ascii=False)
    node = os.path.join(d.home, "kubo", "ipfs")
    for args in (["bootstrap", "rm", "--all"], ["bootstrap", "add", relay_address]):
        subprocess.run([node, "--repo-dir", repo, *args], check=True, stdout=subprocess.DEVNULL)
    print(f"node of {d.name}: API on 127.0.0.1:{api}, bootstrap {relay_address}", flush=True)


def shares(d):
    return d.call("share_ls")[1]


try:
    for d in (a, b):
        prepare_node(d)
    for d in (a, b):
        d.step("ipfs_daemon_start")
    a.step("keeper_start")

    mine = [s for s in shares(a) if s["path"] == "/shared"]
    if mine:
        sid = mine[0]["id"]
        print(f"share_create on A: /shared is already the share {sid}", flush=True)
    else:
        if a.call("files_stat", {"FilesStat": {"path": "/shared"}})[0] == "Failure":
            a.step("files_mkdir", {"FilesMkdir": {"path": "/shared", "recursive": False}})
        sid = a.step("share_create", {"ShareCreate": {"path": "/shared"}}, lambda v: f"share {v['id']} at {v['path']}")["id"]

    sample = os.path.join(folder, "files", "hello.txt")
    with open(sample, "w") as f:
        f.write(f"Hello from daemon A, {time.strftime('%Y-%m-%d %H:%M:%S %Z')}\n")
    a.step("files_add", {"FilesAdd": {"source": sample, "dest": "/shared/hello.txt"}},
           lambda v: f"{sample} -> /shared/hello.txt")
    a.step("files_push", {"FilesPush": {"path": "/shared"}})

    joined = [s for s in shares(b) if s["id"] == sid]
    if joined:
        mount = joined[0]["path"]
        print(f"invite_create, pass_create, pass_accept, pass_join: B is already a member, at {mount}", flush=True)
    else:
        code = a.step("invite_create", {"InviteCreate": {"sid": sid, "name": None}},
                      lambda v: f"invite code {v[:24]}...")
        pid = b.step("pass_create", {"PassCreate": {"invite": code, "name": "B", "message": "from the demo"}},
                     lambda v: f"pass {v}")
        a.step("pass_accept", {"PassAccept": {"sid": sid, "pid": pid}})
        mount = b.step("pass_join", {"PassJoin": {"pid": pid, "path": None}}, lambda v: f"share mounted at {v['path']}")["path"]

    # The keeper hands out a change once the second it came in has passed:
    # B pulls until the file's bytes are there.
    expected = open(sample, "rb").read()
    copy = os.path.join(folder, "files", "hello.from-b.txt")
    pulls, start = 0, time.monotonic()
    while True:
        pulls += 1
        tag, value = b.call("files_pull", {"FilesPull": {"path": mount}})
        if tag == "Failure":
            print(f"files_pull on B: Failure {value}", flush=True)
            raise Failed(value)
        if b.call("files_get", {"FilesGet": {"source": f"{mount}/hello.txt", "dest": copy}})[0] == "Success" \
                and open(copy, "rb").read() == expected:
            break
        if time.monotonic() - start > 60:
            print(f"files_pull on B: the file did not arrive within 60 s ({pulls} pulls)", flush=True)
            raise Failed("no file")
        time.sleep(0.25)
    print(f"files_pull on B: Success ({pulls} pull{'s' if pulls > 1 else ''}, {time.monotonic() - start:.1f} s)",
          flush=True)
    print(f"files_get on B: {mount}/hello.txt -> {copy}", flush=True)
    print(f"bytes compared: equal ({len(expected)} bytes)", flush=True)
    for d in (a, b):
        d.step("webdav_daemon_start")
    with open(os.path.join(folder, "mount"), "w") as f:
        f.write(mount + "\n")
except Failed:
    sys.exit(1)
except KeyboardInterrupt:  # Ctrl-C: the script stops everything
    sys.exit(130)
PY
  echo "demo: a step failed; the daemons' output is in $dir/a/daemon.log and $dir/b/daemon.log" >&2
  exit 1
fi

# ---- Where to go from here ----
prefix=""
[ ${#inside[@]} -eq 0 ] || prefix="${inside[*]} "
mount=$(cat "$dir/mount")
webdav_port() { python3 -c 'import json,sys;print(json.load(open(sys.argv[1]))["webdav"]["port"])' "$1"; }
a_webdav=$(webdav_port "$dir/a/config")
b_webdav=$(webdav_port "$dir/b/config")
# For the README's walk-through: `. demo/share/addresses.sh`.
cat >"$dir/addresses.sh" <<TEXT
a=http://127.0.0.1:${ports[1]}/ aw=http://127.0.0.1:$a_webdav
b=http://127.0.0.1:${ports[4]}/ bw=http://127.0.0.1:$b_webdav
TEXT
cat <<TEXT

A  JSON-RPC http://127.0.0.1:${ports[1]}/  WebDAV http://127.0.0.1:$a_webdav/  (share at /shared)
B  JSON-RPC http://127.0.0.1:${ports[4]}/  WebDAV http://127.0.0.1:$b_webdav/  (share at $mount)

${prefix}curl --json '{"jsonrpc":"2.0","id":1,"method":"share_ls"}' http://127.0.0.1:${ports[1]}/
${prefix}curl --json '{"jsonrpc":"2.0","id":1,"method":"share_ls"}' http://127.0.0.1:${ports[4]}/
${prefix}curl http://127.0.0.1:$a_webdav/shared/hello.txt
${prefix}curl http://127.0.0.1:$b_webdav${mount// /%20}/hello.txt

The addresses as shell variables: . $dir/addresses.sh
Logs: $dir/a/daemon.log, $dir/b/daemon.log, $dir/relay/relay.log
Ctrl-C stops the daemons, their IPFS nodes and the relay.
TEXT

# Until Ctrl-C, or until one of them ends by itself.
wait -n "$relay_pid" "$a_pid" "$b_pid" || true
echo "demo: a process ended by itself; stopping the others"
