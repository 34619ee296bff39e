#!/usr/bin/env bash
# Installs the Debian packages the project needs (only the missing ones; quiet when all are
# there) and configures and builds it in ./build. Run as root on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config lld
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins qt6-translations-l10n libgl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libx11-dev libxtst-dev libxkbcommon-dev
  xvfb xauth xdotool x11-utils imagemagick icewm
  chromium
  fonts-liberation2 fonts-dejavu-core
  clang clang-format libclang-rt-14-dev
  python3 openssl libssl-dev
  libhttp-parser-dev libdw-dev
  nlohmann-json3-dev
  stress-ng
  cups cups-ipp-utils cups-filters libcups2-dev dbus
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKM_WERROR="${KM_WERROR:-ON}" ${KM_CMAKE_ARGS:-} >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
