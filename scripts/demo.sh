#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Shows the real window without the internet: a stand-in station on loopback serves a
# now-playing answer (samples/now_playing.json, or the JSON file given), and a local proxy
# leads the unmodified program to it, trusting a CA made for the purpose.
#
#   scripts/demo.sh [ANSWER.json]
#
# Needs a display (DISPLAY), python3 and openssl. Builds the program first, as scripts/run.sh
# does, when its sources changed; ends with the build's status when that fails, else with the
# program's. The CA and the stand-in's certificate are made once and kept in the user's cache,
# in a directory of this checkout's own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
answer=$(realpath "${1:-$root/samples/now_playing.json}")
[[ -r $answer ]] || { echo "demo.sh: cannot read $answer" >&2; exit 2; }

"$root/scripts/build.sh"
program=$root/build/bin/rp-nowplaying

# Two checkouts never share a CA: one demo remaking the certificates would break another's.
checkout=$(printf '%s' "$root" | sha256sum | cut -c 1-16)
certs=${XDG_CACHE_HOME:-$HOME/.cache}/rp-nowplaying-demo/$checkout/certs
"$root/tests/fixtures/make-certs.sh" "$certs"

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Starts a server in the background and sets port from its "ready PORT" line. Not in a
# subshell: the servers end themselves when the process that started them goes away.
port=
start() {
    local name=$1
    shift
    # The files exist before the server starts, so that the wait below never reads a file
    # that the background job has not yet opened.
    : >"$work/$name.out"
    : >"$work/$name.err"
    "$@" >>"$work/$name.out" 2>>"$work/$name.err" &
    pids+=($!)
    local line= tries=0
    until line=$(head -n 1 "$work/$name.out") && [[ $line == "ready "* ]]; do
        if ! kill -0 "${pids[-1]}" 2>/dev/null || (( ++tries > 300 )); then
            echo "demo.sh: $name did not start:" >&2
            cat "$work/$name.err" >&2
            exit 1
        fi
        sleep 0.1
    done
    port=${line#ready }
}

start station python3 "$root/tests/fixtures/station.py" \
    --cert "$certs/server.pem" --key "$certs/server.key" --answer "$answer"
start proxy python3 "$root/tests/fixtures/connect_proxy.py" \
    --route "api.radioparadise.com:443=127.0.0.1:$port"
proxy_port=$port

status=0
env -u https_proxy -u NO_PROXY -u no_proxy \
    HTTPS_PROXY="http://127.0.0.1:$proxy_port" SSL_CERT_FILE="$certs/ca.pem" \
    "$program" || status=$?
exit "$status"
