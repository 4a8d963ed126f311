#!/bin/bash
# testbed/lab/nat.sh NS WANIF LAN_HOST MODE [hairpin]    MODE: open fw fc arc prc sym blocked
# e.g. nat.sh ${LAB_PREFIX}natc c-wan 198.18.1.20 prc;  nat.sh ${LAB_PREFIX}natr r-wan 198.19.1.20 fc
set -eu
NS=$1 W="\"$2\"" LAN=$3 MODE=$4
SNAT=masquerade PRE="" POST="" FWD="iifname $W ct state new ct status & dnat == 0 drop"
case $MODE in
  prc) ;;   open) SNAT=accept FWD="";;   sym) SNAT="masquerade fully-random";;
  fw)  SNAT=accept FWD="iifname $W ct state new meta l4proto udp drop";;
  fc)  PRE="iifname $W udp dport 1024-65535 dnat to $LAN";;
  arc) PRE="iifname $W ip saddr . udp dport @seen dnat to $LAN";;
  blocked) FWD="$FWD; oifname $W ip daddr 203.0.113.100-203.0.113.102 meta l4proto udp drop";;
  *) echo "unknown mode $MODE" >&2; exit 2;;
esac
if [ "${5:-}" = hairpin ]; then
  WANIP=$(ip -n "$NS" -4 -o addr show dev "$2" | awk '{split($4,a,"/"); print a[1]; exit}')
  PRE="$PRE; iifname != $W ip daddr $WANIP udp dport 1024-65535 dnat to $LAN"
  POST="oifname != $W ct status dnat ip saddr $LAN snat to $WANIP"
fi
ip netns exec "$NS" nft -f - <<NFT
flush ruleset
table ip lab_nat {
  set seen { type ipv4_addr . inet_service; flags dynamic,timeout; timeout 60s; }
  chain c_pre  { type nat hook prerouting priority dstnat; policy accept; $PRE; }
  chain c_post { type nat hook postrouting priority srcnat; policy accept; oifname $W $SNAT; $POST; }
  chain c_fwd  { type filter hook forward priority filter; policy accept;
    oifname $W meta l4proto udp update @seen { ip daddr . udp sport }; $FWD; }
  chain c_in   { type filter hook input priority filter; policy accept; iifname $W ct state new meta l4proto udp drop; }
}
NFT
ip netns exec "$NS" conntrack -F >/dev/null 2>&1 || true   # old mappings would survive a mode switch
