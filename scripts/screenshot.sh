#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Remakes the README's pictures of the window, docs/window-light.png and docs/window-dark.png:
# the demo's stand-in station answering with samples/now_playing.json, on an Xvfb of its own,
# in a private home whose GTK settings prefer a light or a dark theme on GNOME, as the theme
# test sets them.
#
#   scripts/screenshot.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/deps.sh test

work=$(mktemp -d)
xvfb=
cleanup() {
    [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The tests' screen: 24 bits at 96 DPI, so that the window is drawn as they see it.
Xvfb -displayfd 3 -screen 0 800x600x24 -dpi 96 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 300); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb" 2>/dev/null || { cat "$work/xvfb.log" >&2; exit 1; }
    sleep 0.1
done
display=:$(cat "$work/display")

# shoot NAME DARK: runs the demo in a home that prefers dark (1) or light (0), and saves the
# window's first drawn picture as docs/window-NAME.png.
shoot() {
    local name=$1 home=$work/$1 window= picture=$work/$1.png
    mkdir -p "$home/.config/gtk-3.0"
    printf '[Settings]\ngtk-application-prefer-dark-theme=%s\n' "$2" >"$home/.config/gtk-3.0/settings.ini"
    mkdir -m 0700 "$home/runtime"
    # Only what a GNOME session on this display gives the program: no session bus, so that
    # neither a desktop portal nor the caller's own settings have a say.
    env -i PATH="$PATH" HOME="$home" DISPLAY="$display" XDG_RUNTIME_DIR="$home/runtime" \
        XDG_CURRENT_DESKTOP=GNOME QT_QPA_PLATFORM=xcb LC_ALL=C.UTF-8 TZ=UTC0 \
        scripts/demo.sh samples/now_playing.json >"$work/$name.log" 2>&1 &
    local demo=$!
    for _ in $(seq 300); do
        window=$(DISPLAY=$display xdotool search --onlyvisible --name '^Radio Paradise Playing\.\.\.$' 2>/dev/null | head -n 1) || true
        if [ -n "$window" ] && DISPLAY=$display import -window "$window" "png:$picture" 2>/dev/null \
            && [ "$(convert "$picture" -format %k info:)" -gt 1 ]; then
            break
        fi
        window=
        kill -0 "$demo" 2>/dev/null || break
        sleep 0.1
    done
    if [ -z "$window" ]; then
        echo "screenshot.sh: the $name window did not show:" >&2
        cat "$work/$name.log" >&2
        exit 1
    fi
    # Quit as a user does, so that the demo ends its servers.
    DISPLAY=$display xdotool windowfocus --sync "$window" key --clearmodifiers ctrl+q
    wait "$demo" || true
    # No time or other metadata, so that an unchanged window gives the same file.
    convert "$picture" -strip -define png:compression-level=9 "docs/window-$name.png"
    echo "docs/window-$name.png: $(identify -format '%wx%h' "docs/window-$name.png"), $(stat -c %s "docs/window-$name.png") bytes"
}

mkdir -p docs
shoot light 0
shoot dark 1
