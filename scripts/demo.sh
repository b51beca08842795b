#!/usr/bin/env bash
# The loopback demo of ./run.sh: the test gateway on loopback, a small local web page, and
# `velmorix http` exposing it.
#   scripts/demo.sh VELMORIX TEST_GATEWAY   (the two built programs)
# The public address is printed once a request through the tunnel has been answered, so it
# works the moment it appears. Ctrl+C reaches velmorix alone (the gateway and the page run in
# sessions of their own): it shuts down in order, and the gateway and the page stop after it.
set -euo pipefail
bin=$1
gateway=$2

demo=$(mktemp -d /tmp/velmorix-demo.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$demo"
}
trap cleanup EXIT
# A stop asked of the script itself waits for velmorix (its own signal ends it in order).
trap 'exit 143' TERM
trap 'exit 129' HUP

# Waits up to about 20 s for a command to succeed.
retry() {
  local i
  for ((i = 0; i < 200; i++)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}
answers() { curl -sf -o /dev/null --max-time 2 "$1"; }

mkdir -p "$demo/site" "$demo/config"
cat > "$demo/site/index.html" <<'HTML'
<!doctype html><title>velmorix demo</title>
<h1>Hello through the tunnel</h1><p>This page is served on this machine and reached through velmorix.</p>
HTML
site_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
setsid python3 -m http.server "$site_port" --bind 127.0.0.1 --directory "$demo/site" >/dev/null 2>&1 &
pids+=($!)
retry answers "http://127.0.0.1:$site_port/" || { echo "demo: the local web page did not start" >&2; exit 1; }

setsid "$gateway" --listen 127.0.0.1:0 --quiet --url-template 'http://{host}:{port}' >"$demo/gw.out" 2>&1 &
pids+=($!)
listening() { gw=$(sed -n '1s/.*"listen":"\([^"]*\)".*/\1/p' "$demo/gw.out") && [ -n "$gw" ]; }
retry listening || { echo "demo: the test gateway did not start" >&2; exit 1; }

# The address once the tunnel answers through the gateway.
(
  created() { url=$(sed -n 's/.*tunnel_created.*"public":"\([^"]*\)".*/http:\/\/\1\//p' "$demo/gw.out" | head -n 1) \
                && [ -n "$url" ]; }
  if retry created && retry answers "$url"; then
    echo "demo: public address $url  (try: curl it)"
  else
    echo "demo: the tunnel did not answer" >&2
  fi
) &
pids+=($!)

export XDG_CONFIG_HOME=$demo/config
"$bin" login --api-key vrex_demo_key >/dev/null
echo "demo: local web page on 127.0.0.1:$site_port, test gateway on $gw; Ctrl+C ends the demo"
status=0
"$bin" http "$site_port" --server "$gw" </dev/null || status=$?
exit "$status"
