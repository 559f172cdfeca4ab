#!/bin/bash
# Test networks for the peer-to-peer tests, built from network namespaces only.
#
#   netlab.sh up PREFIX TOPOLOGY      TOPOLOGY: nat | symmetric | lan
#   netlab.sh down PREFIX             removes every namespace whose name starts with PREFIX
#   netlab.sh loss PREFIX ROLE PERCENT    drops PERCENT % of the UDP leaving ROLE's links
#   netlab.sh block-tcp PREFIX ROLE PORT  drops TCP arriving at ROLE for PORT
#
# Nothing here touches the root namespace's interfaces, routes, sysctls or firewall:
# every link is made inside a lab namespace, and no lab namespace has a link out, so
# no packet can leave the lab. Namespace names are PREFIX + role (pub, nata, natb, nat,
# a, b); interface names are fixed per namespace.
#
# nat, symmetric:
#   PREFIXpub   br0 198.51.100.2/24 (server side); ports nata, natb
#   PREFIXnata  wan 198.51.100.11/24, lan 10.0.1.1/24, masquerade out of wan
#   PREFIXnatb  wan 198.51.100.12/24, lan 10.0.2.1/24, masquerade out of wan
#   PREFIXa     eth0 10.0.1.2/24 via 10.0.1.1
#   PREFIXb     eth0 10.0.2.2/24 via 10.0.2.1
#   "nat" keeps the source port where it can (endpoint-independent mapping); "symmetric"
#   picks a random port per destination (fully-random).
# lan:
#   PREFIXpub   br0 198.51.100.2/24; port nat
#   PREFIXnat   wan 198.51.100.11/24, br0 192.168.50.1/24 (ports a, b), masquerade out of wan
#   PREFIXa     eth0 192.168.50.2/24 via 192.168.50.1
#   PREFIXb     eth0 192.168.50.3/24 via 192.168.50.1
set -euo pipefail

die() {
  echo "netlab: $*" >&2
  exit 1
}

check_prefix() {
  # Ends in "-" so that no lab's prefix is the start of another's (ov1-1- vs ov1-10-).
  [[ "$1" =~ ^[A-Za-z0-9][A-Za-z0-9_.-]{0,40}-$ ]] || die "bad prefix \"$1\" (letters, digits, _ . -, ending in -)"
}

lab_namespaces() {
  local name rest
  ip netns list 2>/dev/null | while read -r name rest; do
    [[ "$name" == "$1"* ]] && echo "$name"
  done
  return 0
}

down() {
  local ns failed=0
  for ns in $(lab_namespaces "$1"); do
    # Kill what still runs inside, or the namespace lingers until it exits.
    local pids
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    [[ -n "$pids" ]] && kill -9 $pids 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || { echo "netlab: cannot delete namespace $ns" >&2; failed=1; }
  done
  return $failed
}

# nsx NS CMD...: runs CMD inside namespace NS.
nsx() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}

new_ns() {
  ip netns add "$1"
  ip -n "$1" link set lo up
  # Bridged frames stay pure layer 2: the firewall sees routed traffic only.
  nsx "$1" sysctl -qw net.bridge.bridge-nf-call-iptables=0 2>/dev/null || true
}

# veth NS_A NAME_A NS_B NAME_B: a link between two namespaces, both ends up.
veth() {
  ip -n "$1" link add name "$2" type veth peer name "$4" netns "$3"
  ip -n "$1" link set dev "$2" up
  ip -n "$3" link set dev "$4" up
}

mkbridge() {
  ip -n "$1" link add name "$2" type bridge
  ip -n "$1" link set dev "$2" up
}

add_port() {
  ip -n "$1" link set dev "$2" master "$3"
}

# router NS WAN_ADDR LAN_DEV LAN_ADDR MODE: forwarding plus source NAT out of wan.
router() {
  local ns=$1 wan_addr=$2 lan_dev=$3 lan_addr=$4 mode=$5 flags=""
  ip -n "$ns" addr add "$wan_addr/24" dev wan
  ip -n "$ns" addr add "$lan_addr/24" dev "$lan_dev"
  nsx "$ns" sysctl -qw net.ipv4.ip_forward=1
  [[ "$mode" == symmetric ]] && flags=" fully-random"
  # Unsolicited UDP/TCP from the outside is dropped as a home router does; this also
  # keeps a peer's early punch packet from leaving a conntrack entry that would make
  # the later outgoing mapping pick another port.
  nsx "$ns" nft -f - <<EOF
table ip orbivane_nat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" masquerade$flags
  }
}
table inet orbivane_router {
  chain input {
    type filter hook input priority filter; policy accept;
    iifname "wan" meta l4proto { tcp, udp } ct state new drop
  }
}
EOF
}

# add_host NS DEV ADDR GATEWAY
add_host() {
  ip -n "$1" addr add "$3/24" dev "$2"
  ip -n "$1" route add default via "$4"
}

pub() {
  new_ns "${P}pub"
  mkbridge "${P}pub" br0
  ip -n "${P}pub" addr add 198.51.100.2/24 dev br0
}

up_nat() {
  local mode=$1 side n=1
  pub
  for side in a b; do
    new_ns "${P}nat$side"
    new_ns "${P}$side"
    veth "${P}nat$side" wan "${P}pub" "nat$side"
    add_port "${P}pub" "nat$side" br0
    veth "${P}nat$side" lan "${P}$side" eth0
    router "${P}nat$side" "198.51.100.1$n" lan "10.0.$n.1" "$mode"
    add_host "${P}$side" eth0 "10.0.$n.2" "10.0.$n.1"
    n=$((n + 1))
  done
}

up_lan() {
  local side n=2
  pub
  new_ns "${P}nat"
  veth "${P}nat" wan "${P}pub" nat
  add_port "${P}pub" nat br0
  mkbridge "${P}nat" br0
  router "${P}nat" 198.51.100.11 br0 192.168.50.1 nat
  for side in a b; do
    new_ns "${P}$side"
    veth "${P}nat" "$side" "${P}$side" eth0
    add_port "${P}nat" "$side" br0
    add_host "${P}$side" eth0 "192.168.50.$n" 192.168.50.1
    n=$((n + 1))
  done
}

# lab_ns ROLE: the namespace of ROLE, which must exist.
lab_ns() {
  local ns="${P}$1"
  [[ "$1" =~ ^[a-z]+$ && -e "/run/netns/$ns" ]] || die "no namespace $ns"
  echo "$ns"
}

[[ $# -ge 2 ]] || die "usage: netlab.sh up PREFIX TOPOLOGY | down PREFIX | loss PREFIX ROLE PERCENT | block-tcp PREFIX ROLE PORT"
cmd=$1
P=$2
check_prefix "$P"

case "$cmd" in
  up)
    [[ $# -eq 3 ]] || die "usage: netlab.sh up PREFIX nat|symmetric|lan"
    [[ $EUID -eq 0 ]] || die "network namespaces need root (running as uid $EUID)"
    down "$P" || die "cannot remove stale namespaces with prefix $P"
    # Whatever fails half-way, nothing of this lab is left behind.
    trap 'rc=$?; if [[ $rc -ne 0 ]]; then down "$P" || true; fi' EXIT
    case "$3" in
      nat | symmetric) up_nat "$3" ;;
      lan) up_lan ;;
      *) die "unknown topology \"$3\" (nat, symmetric, lan)" ;;
    esac
    ;;
  down)
    [[ $# -eq 2 ]] || die "usage: netlab.sh down PREFIX"
    down "$P"
    ;;
  loss)
    [[ $# -eq 4 && "$4" =~ ^[0-9]+$ && "$4" -le 100 ]] || die "usage: netlab.sh loss PREFIX ROLE PERCENT(0-100)"
    ns=$(lab_ns "$3")
    # On the way out of every veth of the namespace: that covers what the namespace
    # sends, routes and bridges, each packet once. Unlike a drop in the output hook
    # (which fails sendto with EPERM) this is silent to the sender, as real loss is;
    # only a socket with IP_RECVERR sees ENOBUFS.
    case "$4" in
      0) verdict="" ;;
      100) verdict="meta l4proto udp drop" ;;
      *) verdict="meta l4proto udp numgen random mod 100 < $4 drop" ;;
    esac
    {
      echo "table netdev orbivane_loss"
      echo "delete table netdev orbivane_loss"
      if [[ -n "$verdict" ]]; then
        echo "table netdev orbivane_loss {"
        for dev in $(ip -n "$ns" -o link show type veth | awk -F': ' '{ sub(/@.*/, "", $2); print $2 }'); do
          echo "  chain out_$dev {"
          echo "    type filter hook egress device \"$dev\" priority filter; policy accept;"
          echo "    $verdict"
          echo "  }"
        done
        echo "}"
      fi
    } | nsx "$ns" nft -f -
    ;;
  block-tcp)
    [[ $# -eq 4 && "$4" =~ ^[0-9]+$ && "$4" -ge 1 && "$4" -le 65535 ]] ||
      die "usage: netlab.sh block-tcp PREFIX ROLE PORT"
    ns=$(lab_ns "$3")
    nsx "$ns" nft -f - <<EOF
table inet orbivane_block {
  chain input {
    type filter hook input priority filter - 10; policy accept;
  }
  chain forward {
    type filter hook forward priority filter - 10; policy accept;
  }
}
add rule inet orbivane_block input tcp dport $4 drop
add rule inet orbivane_block forward tcp dport $4 drop
EOF
    ;;
  *)
    die "unknown command \"$cmd\""
    ;;
esac
