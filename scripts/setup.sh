#!/usr/bin/env bash
# Installs what the build and the tests need from Debian 12. Idempotent and
# quiet when everything is present already.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-serialport-dev qt6-charts-dev qt6-connectivity-dev
  libqt6opengl6-dev libgl-dev libssl-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libmuparser-dev
  clang libclang-rt-14-dev
  socat lrzsz mosquitto mosquitto-clients openssl coreutils libxml2-utils jq
  python3 python3-cryptography python3-openssl python3-pyftpdlib python3-pymodbus
  python3-serial-asyncio python3-dbusmock dbus-daemon
  xvfb xauth
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # The broker must not keep running as a system service: tests start their own.
  if command -v systemctl >/dev/null 2>&1; then systemctl disable --now mosquitto >/dev/null 2>&1 || true; fi
fi
