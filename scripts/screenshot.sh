#!/usr/bin/env bash
# Starts zavoTerminal under Xvfb with a serial session to the menu-showing
# test logger on a socat pty pair, clicks nothing, and saves a PNG of the
# screen: scripts/screenshot.sh [out.png]   (default docs/screenshot.png)
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-docs/screenshot.png}")
scripts/setup.sh
for p in imagemagick; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$p" >/dev/null
done
scripts/build.sh >/dev/null

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

export ZAVOTERMINAL_CONFIG_DIR=$work/config
mkdir -p "$ZAVOTERMINAL_CONFIG_DIR"
socat pty,raw,echo=0,link="$work/logger" pty,raw,echo=0,link="$work/terminal" & pids+=($!)
for _ in $(seq 50); do [ -e "$work/terminal" ] && break; sleep 0.1; done
printf '[SERIALPORTS]\r\nCOM250=%s\r\n' "$work/terminal" > "$ZAVOTERMINAL_CONFIG_DIR/zavoTerminal.ini"
printf 'TYPE=COM\r\nCOMPORT=250\r\nBAUDRATE=19200\r\nF1NAME=Status\r\nF1DATA=<01>S<04>\r\n' > "$work/Logger QX-15.ztc"
/usr/bin/python3 tests/peers/menu_logger.py --device "$work/logger" --greet-delay 3 & pids+=($!)

Xvfb :77 -screen 0 1280x860x24 -nolisten tcp & pids+=($!)
sleep 1
DISPLAY=:77 QT_QPA_PLATFORM=xcb build/zavoTerminal "$work/Logger QX-15.ztc" & pids+=($!)
sleep 6
mkdir -p "$(dirname "$out")"
DISPLAY=:77 import -window root "$out"
echo "screenshot: $out"
