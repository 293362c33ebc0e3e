#!/usr/bin/env bash
# Installs every Debian package that building and testing Zarnu need.
# Checks first and installs only what is missing, so a second run is quick
# and touches nothing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  # The compiler cache of every build tree (CMakeLists.txt goes without it).
  ccache
  clang-14 libclang-rt-14-dev clang-format-14
  # The linker of the sanitized build (CMakeLists.txt falls back to ld.bfd
  # without it).
  lld
  libboost1.81-dev libboost-json1.81-dev
  nlohmann-json3-dev
  libsqlite3-dev
  libprotobuf-dev protobuf-compiler
  libsodium-dev
  libssl-dev
  libsignal-protocol-c-dev
  libfmt-dev
  libnghttp2-dev
  libxml2-dev
  libgtest-dev libgmock-dev
  litmus rclone
  curl python3
  # Network namespaces, veth pairs and NAT for the tests that need several
  # hosts (tests/support/netns.h, scripts/netns.sh).
  iproute2 nftables
  # A keeper process on another day than the machine's, for the tests of
  # credential days (LD_PRELOAD of libfaketime).
  faketime
  # The anchor of bench/sync_latency.
  syncthing
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# npm installs the js-libp2p peer of the libp2p tests (libp2p/interop);
# Debian's nodejs and npm serve when the machine has no npm of its own.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
