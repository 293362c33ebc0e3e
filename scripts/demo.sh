#!/usr/bin/env bash
# Builds the daemon and starts it in demo/, a ready working directory with a
# "config" on free ports. The daemon asks for consent on this terminal;
# drive it over JSON-RPC at the printed address (see README.md).
set -euo pipefail
cd "$(dirname "$0")/.."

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
exec ../build/daemon/zarnu
