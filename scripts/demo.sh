#!/usr/bin/env bash
# scripts/demo.sh: builds the daemon and starts it in demo/, a ready working
# directory with a "config" on free ports. The daemon asks for consent on this terminal;
# drive it over JSON-RPC at the printed address (see README.md). On the
# first run the IPFS node's repository is made once the daemon listens,
# with the node on free ports of its own.
#
# scripts/demo.sh share [...]: a folder shared between two daemons, in
# demo/share/ (scripts/demo_share.sh says more).
#
# scripts/demo.sh --help (or -h): the usage of both modes; nothing is built.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'USAGE'
Usage:
  scripts/demo.sh
    builds the daemon and starts it in demo/, a working directory with a
    "config" on free ports; answer its prompt with y and drive it over
    JSON-RPC at the printed address
  scripts/demo.sh share [--netns] [--clean] [--dir DIR] [--built DIR]
    a folder shared between two daemons, in demo/share/:
USAGE
  scripts/demo_share.sh --help | sed -n '/^ *--/,$s/^/  /p'
  echo "  scripts/demo.sh -h | --help"
  echo "    this text"
}
case "${1:-}" in
  share)
    shift
    exec scripts/demo_share.sh "$@"
    ;;
  -h | --help)
    usage
    exit 0
    ;;
  "") ;;
  *)
    usage >&2
    exit 2
    ;;
esac

scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target zarnu kubo_ipfs

mkdir -p demo
if [ ! -f demo/config ]; then
  read -r keeper daemon webdav < <(python3 - <<'PY'
import socket
socks = [socket.socket() for _ in range(3)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))
PY
)
  cat > demo/config <<JSON
{
  "protocol": { "keeper_port": $keeper },
  "daemon": { "port": $daemon },
  "webdav": { "port": $webdav }
}
JSON
fi
# The Kubo-compatible node, unless a real Kubo was put there.
mkdir -p demo/kubo
if [ ! -e demo/kubo/ipfs ] || [ -L demo/kubo/ipfs ]; then
  ln -sfn "$(pwd)/build/tools/kubo/ipfs" demo/kubo/ipfs
fi
echo "demo: working directory $(pwd)/demo"
cd demo

# Once the daemon listens (after the prompt), the node's repository is made
# over JSON-RPC and given free API, gateway and swarm ports: Kubo's own
# defaults (5001, 8080, 4001) belong to any Kubo that already runs on this
# machine. The helper runs apart from the daemon and ends with it.
if [ ! -e repo/config ]; then
  daemon_pid=$$
  (python3 - "$daemon_pid" <<'PY' &)
import json, os, socket, sys, time, urllib.request

daemon_pid = int(sys.argv[1])
port = json.load(open("config"))["daemon"]["port"]

def daemon_alive():
    try:
        os.kill(daemon_pid, 0)
        return True
    except OSError:
        return False

while True:
    if not daemon_alive():
        sys.exit(0)
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        break
    except OSError:
        time.sleep(0.2)

request = urllib.request.Request(
    f"http://127.0.0.1:{port}/",
    data=json.dumps({"jsonrpc": "2.0", "id": 1, "method": "ipfs_init"}).encode(),
    headers={"Content-Type": "application/json"})
result = json.load(urllib.request.urlopen(request))["result"]
if "Success" not in result:
    print(f"demo: ipfs_init failed: {result}", flush=True)
    sys.exit(1)

def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]

api, gateway, swarm = free_port(socket.SOCK_STREAM), free_port(socket.SOCK_STREAM), free_port(socket.SOCK_DGRAM)
with open("repo/config") as f:
    config = json.load(f)
addresses = config["Addresses"]
addresses["API"] = f"/ip4/127.0.0.1/tcp/{api}"
addresses["Gateway"] = f"/ip4/127.0.0.1/tcp/{gateway}"
addresses["Swarm"] = [a.replace("/4001/", f"/{swarm}/") for a in addresses["Swarm"]]
# Rewritten in place: the file keeps its private mode.
with open("repo/config", "r+") as f:
    f.truncate(0)
    json.dump(config, f, indent=2, sort_keys=True, ensure_ascii=False)
print(f"demo: node repository ready, API on 127.0.0.1:{api}, gateway on 127.0.0.1:{gateway}, "
      f"swarm on UDP {swarm}; start the node with ipfs_daemon_start", flush=True)
PY
fi
exec ../build/daemon/zarnu
