#!/bin/bash
# testbed/lab/topo.sh up|down    (the same LAB_PREFIX for both; up fails if a name exists)
set -eu
P=${LAB_PREFIX:?set LAB_PREFIX, e.g. q$$-}
NS="${P}client ${P}natc ${P}inet ${P}natr ${P}remote"
if [ "${1:-}" = down ]; then for n in $NS; do ip netns del "$n" 2>/dev/null || true; done; exit 0; fi
for n in $NS; do ip netns add "$n"; ip -n "$n" link set lo up; done
link() { ip link add "$2" netns "$1" type veth peer name "$4" netns "$3"   # ends made inside the namespaces
  ip -n "$1" link set "$2" up; ip -n "$3" link set "$4" up; }
link ${P}client c0 ${P}natc c-lan;  link ${P}natc c-wan ${P}inet i-c
link ${P}remote r0 ${P}natr r-lan;  link ${P}natr r-wan ${P}inet i-r
addr() { ip -n "${P}$1" addr add "$2" dev "$3"; }
addr client 198.18.1.20/24 c0;    addr natc 198.18.1.1/24 c-lan;  addr natc 198.51.100.2/24 c-wan
addr inet 198.51.100.1/24 i-c;    addr inet 192.0.2.1/24 i-r;     addr natr 192.0.2.2/24 r-wan
addr natr 198.19.1.1/24 r-lan;    addr remote 198.19.1.20/24 r0
for a in 203.0.113.100 203.0.113.101 203.0.113.102 203.0.113.10; do addr inet $a/32 lo; done
ip -n ${P}client route add default via 198.18.1.1;  ip -n ${P}natc route add default via 198.51.100.1
ip -n ${P}remote route add default via 198.19.1.1;  ip -n ${P}natr route add default via 192.0.2.1
for n in ${P}natc ${P}natr ${P}inet; do ip netns exec $n sysctl -qw net.ipv4.ip_forward=1; done
