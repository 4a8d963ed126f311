#!/usr/bin/env bash
# Fuzzes the tunnel configuration for a bounded time (WIREGUARD_FUZZ_SECONDS,
# 20 by default) when clang with libFuzzer is available: the record the service
# builds from the cloud's values, its writer and the reader of the tunnel program; built
# apart from the g++ tree, what they call linked from it.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/fuzz.sh
FUZZ_CHECK=wireguard-config-fuzz fuzz_link_libs quon_service_vpn quon_service_cloud quon_service_core quon_web \
  quon_service_log quon_wireguard quon_common quon_platform
fuzz_build wireguard-config-fuzz wireguard wireguard_config_fuzz tests/service/vpn/wireguard/fuzz/wireguard_config_fuzz.cpp \
  platform/wireguard/TunnelConfig.cpp service/vpn/WireGuardConfig.cpp \
  -Wl,--start-group "${FUZZ_LIBS[@]}" -Wl,--end-group -lfmt -lssl -lcrypto -lsqlite3 -lz -lpthread
# Seeds: a configuration file as the service writes it, and cloud values as
# the stand-in cloud hands them out (a host name endpoint, two DNS servers).
printf 'T[Interface]\r\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\r\nAddress = 198.18.200.2/32\r\nDNS = 198.18.200.1, corp.example\r\n\r\n[Peer]\r\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\r\nEndpoint = [2001:db8::1]:51820\r\nAllowedIPs = 0.0.0.0/1, 128.0.0.0/1\r\nPersistentKeepalive = 25 # note\r\n' \
  >"$FUZZ_CORPUS/seed-text"
printf 'VyAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\x1f198.18.200.2/32, fd00::2/128\x1f0\x1fxTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\x1f25\x1fsite.example\x1f51820\x1f198.18.200.1/32\x1fsplit\x1f198.18.200.1\x1f2001:db8::53' \
  >"$FUZZ_CORPUS/seed-values"
fuzz_run "${WIREGUARD_FUZZ_SECONDS:-20}" 1024
