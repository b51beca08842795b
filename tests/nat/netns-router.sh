#!/bin/sh
# netns-router.sh - a home router in network namespaces, for UPnP IGD, NAT-PMP
# and STUN-through-NAT tests. Needs root, iproute2, nftables, miniupnpd(-nftables),
# and coturn for the STUN peers.
#
#   netns-router.sh up   [PREFIX]    build it
#   netns-router.sh exec PREFIX lan|rt|wan CMD...
#   netns-router.sh down [PREFIX]    stop the daemons, delete the namespaces
#
# Router variants for "up", from the environment:
#   NAT=random        a new external port per destination (default: one mapping)
#   UPNP=no           miniupnpd without its IGD service
#   NATPMP=no         miniupnpd without NAT-PMP
#   ALLOW_PORTS=8443  the only external port(s) miniupnpd may map (a permission rule)
#   ROUTER=none       no miniupnpd at all (a router without either protocol)
#
# Layout (every address exists only inside these namespaces):
#   ${P}lan  client    lan0 10.77.0.2/24, default route via 10.77.0.1
#   ${P}rt   router    rt-lan 10.77.0.1/24 | rt-wan 11.77.0.1/24, NAT, miniupnpd
#   ${P}wan  "internet" wan0 11.77.0.2/24 + 11.77.0.3/24, STUN server on both
# The WAN side uses an ordinary unicast range because miniupnpd 2.3.1 refuses a
# private or reserved external address. Nothing can leave the machine: the veth
# pairs are created inside the namespaces (no link to the host's namespace) and
# neither the router nor the WAN namespace has a default route; "up" checks both.
set -eu

cmd=${1:-}
P=${2:-vxr}
RT=${P}rt LAN=${P}lan WAN=${P}wan
STATE=${STATE_DIR:-/run/netns-router/$P}

die() { echo "netns-router: $*" >&2; exit 1; }

down() {
    for f in "$STATE"/*.bgpid; do      # pids recorded by "up" ($!), not looked up by name
        [ -f "$f" ] || continue
        pid=$(cat "$f"); kill "$pid" 2>/dev/null || continue
        i=0; while kill -0 "$pid" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
    done
    for ns in "$LAN" "$RT" "$WAN"; do
        ip netns del "$ns" 2>/dev/null || true
    done
    rm -rf "$STATE"
}

up() {
    ip netns list | grep -qE "^($RT|$LAN|$WAN)( |\$)" && die "namespaces with prefix $P exist; run: $0 down $P"
    trap down EXIT                      # a failed "up" leaves nothing behind
    mkdir -p "$STATE"
    for ns in "$RT" "$LAN" "$WAN"; do ip netns add "$ns"; ip -n "$ns" link set lo up; done

    # veth pairs born inside the namespaces: they never appear in the host's namespace
    ip -n "$RT" link add rt-lan type veth peer name lan0 netns "$LAN"
    ip -n "$RT" link add rt-wan type veth peer name wan0 netns "$WAN"
    ip -n "$RT"  addr add 10.77.0.1/24 dev rt-lan
    ip -n "$RT"  addr add 11.77.0.1/24 dev rt-wan
    ip -n "$LAN" addr add 10.77.0.2/24 dev lan0
    ip -n "$WAN" addr add 11.77.0.2/24 dev wan0
    ip -n "$WAN" addr add 11.77.0.3/24 dev wan0
    ip -n "$RT" link set rt-lan up; ip -n "$RT" link set rt-wan up
    ip -n "$LAN" link set lan0 up;  ip -n "$WAN" link set wan0 up
    ip -n "$LAN" route add default via 10.77.0.1
    ip netns exec "$RT" sysctl -qw net.ipv4.ip_forward=1

    # Ruleset with the chains miniupnpd fills (its defaults: table "filter",
    # chains miniupnpd / prerouting_miniupnpd / postrouting_miniupnpd).
    masq=masquerade; [ "${NAT:-}" = random ] && masq="masquerade random"
    cat >"$STATE/router.nft" <<EOF
table inet filter {
    chain forward {
        type filter hook forward priority 0; policy drop;
        ct state established,related accept
        iifname "rt-lan" oifname "rt-wan" accept
        jump miniupnpd
    }
    chain miniupnpd {
    }
    chain prerouting {
        type nat hook prerouting priority -100; policy accept;
        jump prerouting_miniupnpd
    }
    chain postrouting {
        type nat hook postrouting priority 100; policy accept;
        jump postrouting_miniupnpd
        oifname "rt-wan" $masq
    }
    chain prerouting_miniupnpd {
    }
    chain postrouting_miniupnpd {
    }
}
EOF
    ip netns exec "$RT" nft -f "$STATE/router.nft"

    cat >"$STATE/miniupnpd.conf" <<EOF
ext_ifname=rt-wan
listening_ip=rt-lan
port=5555
enable_upnp=${UPNP:-yes}
enable_natpmp=${NATPMP:-yes}
secure_mode=yes
system_uptime=yes
lease_file=$STATE/upnp.leases
uuid=$(cat /proc/sys/kernel/random/uuid)
allow ${ALLOW_PORTS:-1-65535} 10.77.0.0/24 1-65535
deny 0-65535 0.0.0.0/0 0-65535
EOF
    if [ "${ROUTER:-}" != none ]; then
        ip netns exec "$RT" miniupnpd -f "$STATE/miniupnpd.conf" -d -P "$STATE/miniupnpd.pid" \
            >"$STATE/miniupnpd.log" 2>&1 &
        echo $! >"$STATE/miniupnpd.bgpid"     # "ip netns exec" execs, so $! is the daemon itself
    fi

    # STUN peer on two addresses (RFC 5780 needs both). The empty config file
    # matters: Debian's default one turns RFC 5780 off and logs to syslog.
    if command -v turnserver >/dev/null; then
        : >"$STATE/turnserver.conf"
        ip netns exec "$WAN" turnserver -c "$STATE/turnserver.conf" --stun-only --no-tls --no-dtls \
            --no-cli -L 11.77.0.2 -L 11.77.0.3 -p 3478 --alt-listening-port 3479 \
            --pidfile "$STATE/turnserver.pid" --userdb "$STATE/turndb" --log-file stdout \
            >"$STATE/turnserver.log" 2>&1 &
        echo $! >"$STATE/turnserver.bgpid"
    fi

    # The isolation the network rule relies on.
    for ns in "$RT" "$WAN"; do
        [ -z "$(ip -n "$ns" route show default)" ] || die "$ns has a default route"
    done
    for ns in "$RT" "$LAN" "$WAN"; do
        n=$(ip -n "$ns" -o link show | grep -cvE ': (lo|rt-lan|rt-wan|lan0|wan0)(@[^:]*)?:' || true)
        [ "$n" -eq 0 ] || die "$ns has an unexpected link"
    done
    sleep 1
    if [ "${ROUTER:-}" != none ]; then
        kill -0 "$(cat "$STATE/miniupnpd.bgpid")" 2>/dev/null ||
            die "miniupnpd did not start: $(tail -n 3 "$STATE/miniupnpd.log")"
    fi
    trap - EXIT
    echo "router up: client ns $LAN (10.77.0.2), IGD http://10.77.0.1:5555/rootDesc.xml," \
         "NAT-PMP 10.77.0.1:5351, WAN 11.77.0.1, STUN 11.77.0.2/.3:3478 in $WAN; state in $STATE"
}

case $cmd in
    up)   up ;;
    down) down ;;
    exec)
        [ $# -ge 4 ] || die "usage: $0 exec PREFIX lan|rt|wan CMD..."
        case $3 in lan) ns=$LAN ;; rt) ns=$RT ;; wan) ns=$WAN ;; *) die "unknown namespace $3" ;; esac
        shift 3; exec ip netns exec "$ns" "$@" ;;
    *) die "usage: $0 up|down [PREFIX] | exec PREFIX lan|rt|wan CMD..." ;;
esac
