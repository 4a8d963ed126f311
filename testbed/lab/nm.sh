#!/bin/bash
# testbed/lab/nm.sh DIR    (run as `unshare -m -n --propagation private -- nm.sh DIR`)
# A NetworkManager of its own in a private mount and network namespace: its own
# D-Bus system bus at the usual path, /run, /var/lib/NetworkManager and the
# changes to /etc (resolv.conf among them) on tmpfs, /sys read-only (no udev
# here: NetworkManager then takes links as they come). The machine's own network
# is a LAN link "lan0" whose profile carries the machine's DNS (192.0.2.53,
# search machine.test). Prints "ready" once that is the resolver, then holds
# the namespace until its standard input closes, and ends what it started.
set -u
D=$1
mount -t tmpfs tmpfs "$D/mnt" || exit 1
mkdir -p "$D/mnt/up" "$D/mnt/work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$D/mnt/up,workdir=$D/mnt/work" /etc || exit 1
mount -t tmpfs tmpfs /run || exit 1
mount -t tmpfs tmpfs /var/lib/NetworkManager || exit 1
mount -t sysfs -o ro sysfs /sys || exit 1
mkdir -p /run/dbus /run/NetworkManager /run/wireguard
rm -f /etc/resolv.conf
printf 'nameserver 192.0.2.53\nsearch machine.test\n' > /etc/resolv.conf
mkdir -p /etc/NetworkManager/conf.d
cat > /etc/NetworkManager/NetworkManager.conf <<CONF
[main]
plugins=keyfile
auth-polkit=false
dns=default
rc-manager=file
hostname-mode=none
no-auto-default=*
CONF
cat > "$D/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="root"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_type="*"/>
  </policy>
</busconfig>
CONF
ip link set lo up
timeout 600 dbus-daemon --config-file="$D/bus.conf" --nofork --nopidfile 2>"$D/dbus.log" &
BUS=$!
NM=""
finish() {
  # Every link here is ours: a tunnel's wireguard-go ends with its link.
  for dev in $(ip -o link show | awk -F': ' '{print $2}' | cut -d@ -f1); do
    [ "$dev" = lo ] || ip link del "$dev" 2>/dev/null
  done
  [ -n "$NM" ] && kill "$NM" 2>/dev/null && wait "$NM" 2>/dev/null
  kill "$BUS" 2>/dev/null && wait "$BUS" 2>/dev/null
}
trap finish EXIT
for _ in $(seq 100); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.05; done
timeout 600 NetworkManager -d --log-level=INFO >"$D/nm.log" 2>&1 &
NM=$!
for _ in $(seq 200); do
  [ "$(nmcli -t -f RUNNING general 2>/dev/null)" = running ] && break
  sleep 0.05
done
ip link add lan0 type veth peer name lan1 && ip link set lan0 up && ip link set lan1 up || exit 1
nmcli connection add save no type ethernet ifname lan0 con-name lan ipv4.method manual \
  ipv4.addresses 192.0.2.10/24 ipv4.dns 192.0.2.53 ipv4.dns-search machine.test ipv6.method ignore >/dev/null || exit 1
nmcli --wait 15 connection up id lan >/dev/null || exit 1
for _ in $(seq 100); do grep -q '^nameserver 192.0.2.53' /etc/resolv.conf && break; sleep 0.05; done
echo ready
read -r _ || true
