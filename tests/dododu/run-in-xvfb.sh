#!/usr/bin/env bash
# Runs a test program on an X server of its own. Xvfb picks a free display and reports it (-displayfd), so
# parallel runs never race for a display number as `xvfb-run -a` can.
set -euo pipefail
fifo="$(mktemp -u)"
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; rm -f "$fifo"' EXIT
read -r -t 30 display <"$fifo"
DISPLAY=":$display" "$@"
