#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds velmorix and runs it.
#   ./run.sh ARGS...   runs `velmorix ARGS...` (for example: ./run.sh http 8080)
#   ./run.sh           with no arguments and no real gateway configured in the build, a demo on
#                      this machine alone: the test gateway on loopback, a small local web page, and
#                      `velmorix http` exposing it; open the printed public address with a browser or curl.
# Build settings (a real gateway): VX_CMAKE_ARGS="-DVX_SERVICE_DOMAIN=your.domain" ./run.sh ...
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/velmorix-ccache}
build=build/run
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_BUILD_TESTS=OFF -DVX_BUILD_BENCH=OFF \
  ${VX_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$(nproc)" --target velmorix velmorix-test-gateway >/dev/null
bin=$build/orvelline-client/velmorix

domain=$(sed -n 's/^VX_SERVICE_DOMAIN:STRING=//p' "$build/CMakeCache.txt")
if [ $# -gt 0 ] || [ "$domain" != "velmorix.example" ]; then
  exec "$bin" "$@"
fi

# Demo on loopback only.
demo=$(mktemp -d /tmp/velmorix-demo.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$demo"; }
trap cleanup EXIT INT TERM

mkdir -p "$demo/site" "$demo/config"
cat > "$demo/site/index.html" <<'HTML'
<!doctype html><title>velmorix demo</title>
<h1>Hello through the tunnel</h1><p>This page is served on this machine and reached through velmorix.</p>
HTML
site_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -m http.server "$site_port" --bind 127.0.0.1 --directory "$demo/site" >/dev/null 2>&1 &
pids+=($!)

mkfifo "$demo/gw.out"
"$build/tools/test_gateway/velmorix-test-gateway" --listen 127.0.0.1:0 --quiet \
  --url-template 'http://{host}:{port}' >"$demo/gw.out" &
pids+=($!)
exec 3<"$demo/gw.out"
read -r first <&3
gw=$(sed -n 's/.*"listen":"\([^"]*\)".*/\1/p' <<<"$first")
( while read -r line <&3; do
    case $line in *tunnel_created*) echo "demo: public address $(sed -n 's/.*"public":"\([^"]*\)".*/http:\/\/\1\//p' <<<"$line")  (try: curl it)";; esac
  done ) &
pids+=($!)

export XDG_CONFIG_HOME=$demo/config
"$bin" login --api-key vrex_demo_key >/dev/null
echo "demo: local web page on 127.0.0.1:$site_port, test gateway on $gw; Ctrl+C ends the demo"
"$bin" http "$site_port" --server "$gw" </dev/null || true
