#!/usr/bin/env bash
# The nat_probe driver through a home router made of network namespaces
# (netns-router.sh): miniupnpd for UPnP IGD and NAT-PMP, masquerade, and
# STUN servers on the "internet" side. Nothing here can leave the machine:
# the namespaces have no link to the host and no default route out.
#
#   router_test.sh CASE     (root; NAT_PROBE = the nat_probe binary)
#
# Every run builds its own router under a prefix of its own, so CTest runs
# the cases side by side, and removes it on every way out. One case
# (stun_real_server) needs no router: a real STUN server on loopback in a
# private namespace.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
case_name=${1:?usage: router_test.sh CASE}
probe=${NAT_PROBE:?NAT_PROBE must name the nat_probe binary}
router=$here/netns-router.sh
P=vxn$$x
work=$(mktemp -d)
export STATE_DIR=$work/router
trap '[ -n "${KEEP:-}" ] || { sh "$router" down "$P" >/dev/null 2>&1 || true; rm -rf "$work"; }' EXIT

export NO_COLOR=1 VELMORIX_LOG=velmorix=debug
export VELMORIX_STUN_SERVERS=11.77.0.2:3478,11.77.0.3:3478
IGD=http://10.77.0.1:5555/rootDesc.xml

fail() { echo "FAIL ($case_name): $*" >&2; echo "--- log" >&2; cat "$work/out" >&2 2>/dev/null || true; exit 1; }
up() { env "$@" sh "$router" up "$P" >/dev/null; }
in_lan() { sh "$router" exec "$P" lan "$@"; }
# Runs the driver in the client namespace; its output goes to $work/out.
probe() { in_lan "$probe" "$@" >"$work/out" 2>&1 || true; }
# Checks the JSON result line with a Python expression over `r`.
result() {
  python3 - "$work/out" "$1" <<'EOF' || fail "result: $1"
import json, sys
r = json.loads(open(sys.argv[1]).read().strip().splitlines()[-1])
sys.exit(0 if eval(sys.argv[2]) else 1)
EOF
}
logged() { grep -qF -- "$1" "$work/out" || fail "no log line: $1"; }
not_logged() { ! grep -qF -- "$1" "$work/out" || fail "unexpected log line: $1"; }
count() { grep -cF -- "$1" "$work/out" || true; }
# The lines given appear in this order.
in_order() {
  local last=0 n
  for line in "$@"; do
    n=$(grep -nF -- "$line" "$work/out" | head -n 1 | cut -d: -f1)
    [ -n "$n" ] || fail "no log line: $line"
    [ "$n" -gt "$last" ] || fail "out of order: $line"
    last=$n
  done
}

case $case_name in
  upnp_and_natpmp)
    # UPnP alone first, so that the router lists the mapping under our
    # description (a NAT-PMP mapping made first would keep its own).
    up
    probe upnp
    result 'r["ok"] and r["upnp"] and r["transport"] == "tcp" and r["external_port"] == 443 and r["internal_port"] == 443'
    result 'r["gateway_location"] == "http://10.77.0.1:5555/rootDesc.xml"'
    in_order "UPnP gateway discovered gateway_addr=10.77.0.1:5555" "UPnP port mapping created external_port=443"
    # The router's list: our LAN address, 443, the description, a lease of at most an hour.
    in_lan upnpc -u "$IGD" -l >"$work/list" 2>&1 || true
    line=$(grep -F "'Velmorix P2P Tunnel'" "$work/list") || fail "mapping not listed: $(cat "$work/list")"
    echo "$line" | grep -qE "TCP +443->10\.77\.0\.2:443 " || fail "mapping: $line"
    lease=$(echo "$line" | awk '{print $NF}')
    [ "$lease" -gt 0 ] && [ "$lease" -le 3600 ] || fail "lease $lease"
    # The AddPortMapping named the service type of the router's description.
    grep -qF "WANIPConnection:2#AddPortMapping" "$STATE_DIR/miniupnpd.log" || fail "service type"
    # Both protocols map 443; the UPnP result wins once NAT-PMP has ended too.
    probe all
    result 'r["ok"] and r["upnp"] and r["external_port"] == 443 and r["internal_port"] == 443'
    in_order "NAT-PMP port mapping created mapped_port=443" "NAT traversal succeeded via UPnP (TCP) port=443"
    not_logged "via NAT-PMP"
    ;;
  upnp_only_8443)
    # A permission rule lets the router map 8443 only. (NAT-PMP is off: for a
    # refused port miniupnpd's NAT-PMP hunts through the port range for
    # seconds and answers nothing meanwhile.)
    up ALLOW_PORTS=8443 NATPMP=no
    probe all
    result 'r["ok"] and r["upnp"] and r["external_port"] == 8443 and r["internal_port"] == 443'
    [ "$(count "UPnP mapping failed for port:")" -eq 1 ] || fail "one refusal expected"
    logged "external_port=443"
    logged "NAT traversal succeeded via UPnP (TCP) port=8443"
    ;;
  natpmp_only)
    # 443 for the first client port; with 443 taken, the router grants another.
    up UPNP=no
    probe natpmp --port 9000
    result 'r["ok"] and not r["upnp"] and r["external_port"] == 443 and r["internal_port"] == 9000'
    logged "NAT-PMP: using gateway gateway_ip=10.77.0.1"
    probe natpmp --port 443
    result 'r["ok"] and r["external_port"] not in (0, 443) and r["internal_port"] == 443'
    logged "NAT-PMP port mapping created"
    ;;
  natpmp_scripted_router)
    # No miniupnpd: a scripted NAT-PMP peer at the guessed gateway refuses
    # 443, and a decoy from the router's other address comes first.
    up ROUTER=none
    sh "$router" exec "$P" rt python3 - "$work/requests" >/dev/null 2>&1 <<'EOF' &
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("10.77.0.1", 5351))
decoy = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); decoy.bind(("11.77.0.1", 0))
log = open(sys.argv[1], "w")
for n in range(2):
    data, peer = s.recvfrom(64)
    log.write(data.hex() + "\n"); log.flush()
    reply = lambda code, port: bytes([0, 130, 0, code, 0, 0, 0, 1, 1, 187]) + port.to_bytes(2, "big") + (3600).to_bytes(4, "big")
    if n == 0:
        decoy.sendto(reply(0, 1), peer)
        s.sendto(reply(2, 0), peer)
    else:
        s.sendto(reply(0, 8443), peer)
EOF
    peer_pid=$!
    i=0
    until sh "$router" exec "$P" rt ss -Hlun 'sport = :5351' | grep -q 5351; do
      i=$((i + 1)); [ $i -lt 100 ] || fail "the scripted NAT-PMP peer did not start"; sleep 0.1
    done
    probe natpmp
    wait "$peer_pid" || true
    result 'r["ok"] and r["external_port"] == 8443 and r["internal_port"] == 443'
    [ "$(cat "$work/requests")" = "$(printf '%s\n' 0002000001bb01bb00000e10 0002000001bb20fb00000e10)" ] ||
      fail "requests: $(cat "$work/requests")"
    logged "NAT-PMP: mapping denied (result code 2) result_code=2 external_port=443"
    ;;
  stun_masquerade)
    up
    probe stun
    result 'r["ok"] and r["stun"]["external_ip"] == "11.77.0.1" and r["stun"]["external_port"] > 0'
    logged "STUN: Endpoint Independent Mapping detected"
    ;;
  stun_random)
    up NAT=random
    probe stun
    result 'not r["ok"] and r["error"].startswith("STUN: port-dependent NAT detected (server1=")'
    ;;
  nothing_answers)
    # No miniupnpd, STUN servers at silent ports: every method fails in turn.
    up ROUTER=none
    export VELMORIX_STUN_SERVERS=11.77.0.2:3999,11.77.0.3:3999
    probe all
    result 'not r["ok"] and r["error"] == "all NAT traversal methods failed (UPnP + NAT-PMP + STUN)"'
    result '13000 <= r["elapsed_ms"] <= 19000'
    in_order "UPnP timed out" "NAT-PMP failed: NAT-PMP port mapping failed" \
      "TCP NAT traversal failed, trying STUN discovery for QUIC/UDP fallback" \
      "STUN: timeout server=11.77.0.2:3999" "STUN: timeout server=11.77.0.3:3999" \
      "STUN failed: STUN: need responses from 2 servers, got 0"
    ;;
  stun_real_server)
    # No router: a real STUN server (stund) on two loopback addresses, in a
    # private loopback-only namespace; it sees our own address and port.
    "$here/in_private_netns.sh" sh -c '
      stund -h 127.0.0.1 -a 127.0.0.2 >/dev/null 2>&1 & pid=$!
      trap "kill $pid" EXIT
      i=0
      until ss -Hlun "sport = :3478" | grep -q 127.0.0.2; do
        i=$((i + 1)); [ $i -lt 100 ] || exit 3; sleep 0.1
      done
      VELMORIX_STUN_SERVERS=127.0.0.1:3478,127.0.0.2:3478 "$1" stun' sh "$probe" >"$work/out" 2>&1 || true
    result 'r["ok"] and r["stun"]["external_ip"] == "127.0.0.1" and r["stun"]["external_port"] == r["stun"]["local_port"]'
    logged "STUN: discovered mapping server=127.0.0.2:3478 ip=127.0.0.1"
    ;;
  *) echo "unknown case $case_name" >&2; exit 2 ;;
esac
echo "ok: $case_name"
