#!/usr/bin/env bash
# Network namespaces for trying Zarnu across hosts on one machine: the shell
# twin of tests/support/netns.h, with the same names, addresses and rules.
#
#   scripts/netns.sh loopback              one host whose loopback carries
#                                          multicast (mDNS between its processes)
#   scripts/netns.sh lan                   two hosts on a LAN
#   scripts/netns.sh nat [SITES] [--fully-random]
#                                          a public router with a relay host
#                                          and SITES (default 2) NATed sites
#   scripts/netns.sh sweep                 removes what ended runs left
#
# It prints the namespaces it made and keeps them until Ctrl-C or the end
# of its standard input, then removes them. Meanwhile run programs inside
# with `ip netns exec NAME PROGRAM...`. Names are "zarnu-<pid>-<label>";
# namespaces of ours whose process has ended are removed first. Needs root,
# iproute2 and nftables (scripts/setup.sh installs them). The namespaces
# have no link to this machine's network: nothing sent inside, multicast
# included, leaves them.
set -euo pipefail

prefix="zarnu-"
made=()

sweep() {
  local name pid
  for name in $(ip netns list 2>/dev/null | awk '{print $1}'); do
    [[ $name =~ ^${prefix}([0-9]+)- ]] || continue
    pid=${BASH_REMATCH[1]}
    if [ "$pid" != "$$" ] && ! kill -0 "$pid" 2>/dev/null; then
      ip netns del "$name" 2>/dev/null || true
    fi
  done
}

remove_all() {
  local name
  for name in "${made[@]}"; do ip netns del "$name" 2>/dev/null || true; done
}

add_namespace() {  # LABEL -> sets $ns
  ns="${prefix}$$-$1"
  made+=("$ns")
  ip netns add "$ns"
  ip -n "$ns" link set lo up
}

connect() {  # NS_A IF_A ADDR_A NS_B IF_B ADDR_B
  ip link add "$2" netns "$1" type veth peer name "$5" netns "$4"
  [ -z "$3" ] || ip -n "$1" addr add "$3" dev "$2"
  [ -z "$6" ] || ip -n "$4" addr add "$6" dev "$5"
  ip -n "$1" link set "$2" up
  ip -n "$4" link set "$5" up
}

forwarding() { ip netns exec "$1" sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward'; }

# Source NAT out of WAN and a home router's filter: from WAN only
# established or related traffic comes in.
make_nat() {  # NS WAN RANDOM
  local random=""
  [ "$3" = yes ] && random=" fully-random"
  ip netns exec "$1" nft -f - <<NFT
table ip nat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "$2" masquerade$random
  }
}
table inet filter {
  chain input {
    type filter hook input priority filter; policy accept;
    iifname "$2" ct state established,related accept
    iifname "$2" drop
  }
  chain forward {
    type filter hook forward priority filter; policy accept;
    iifname "$2" ct state established,related accept
    iifname "$2" drop
  }
}
NFT
}

loopback() {
  add_namespace loopback
  ip -n "$ns" link set lo multicast on
  ip -n "$ns" route add 224.0.0.0/4 dev lo
  echo "$ns  127.0.0.1 (lo)"
}

lan() {
  add_namespace lan-a; local a=$ns
  add_namespace lan-b; local b=$ns
  connect "$a" eth0 10.77.0.1/24 "$b" eth0 10.77.0.2/24
  ip -n "$a" route add 224.0.0.0/4 dev eth0
  ip -n "$b" route add 224.0.0.0/4 dev eth0
  echo "$a  10.77.0.1 (eth0)"
  echo "$b  10.77.0.2 (eth0)"
}

nat() {  # SITES RANDOM
  add_namespace router; local router=$ns
  forwarding "$router"
  # Link k of the router is 5.1.k.0/24: the router is .1, the other end .2.
  local k=0 net
  add_namespace relay
  net="5.1.$k."
  connect "$router" "p$k" "${net}1/24" "$ns" eth0 "${net}2/24"
  ip -n "$ns" route add default via "${net}1"
  echo "$router  router"
  echo "$ns  ${net}2 (relay)"
  local i
  for ((i = 1; i <= $1; i++)); do
    k=$((k + 1))
    net="5.1.$k."
    add_namespace "nat$i"; local natns=$ns
    add_namespace "site$i"; local host=$ns
    connect "$router" "p$k" "${net}1/24" "$natns" wan "${net}2/24"
    connect "$natns" lan "10.$i.0.1/24" "$host" eth0 "10.$i.0.2/24"
    ip -n "$natns" route add default via "${net}1"
    ip -n "$host" route add default via "10.$i.0.1"
    forwarding "$natns"
    make_nat "$natns" wan "$2"
    echo "$natns  ${net}2 (NAT of site $i)"
    echo "$host  10.$i.0.2 (behind $natns)"
  done
}

case "${1:-}" in
  sweep) sweep; exit 0 ;;
  loopback | lan | nat) ;;
  *) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac

sweep
trap remove_all EXIT
trap 'exit 130' INT TERM
if [ "$1" = loopback ]; then
  loopback
elif [ "$1" = lan ]; then
  lan
else
  sites=2 random=no
  for arg in "${@:2}"; do
    case "$arg" in
      --fully-random) random=yes ;;
      *) sites=$arg ;;
    esac
  done
  nat "$sites" "$random"
fi
echo "netns: ready; Ctrl-C or end of input removes them"
while read -r _; do :; done
