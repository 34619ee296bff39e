#!/usr/bin/env bash
# Installs the Debian packages the project needs (only the missing ones; quiet when all are
# there; through sudo when not run as root) and configures and builds it in ./build, on
# Debian 12. Settings from the environment: BUILD_DIR (default build), KM_BUILD_TYPE (default
# RelWithDebInfo), KM_WERROR (default ON), KM_CMAKE_ARGS (more configure arguments),
# KM_TARGETS (the targets to build; default all) and KM_PACKAGES_ONLY=1 (install, build nothing).
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config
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

# LLD only for the ordered link of kmzd (app/CMakeLists.txt), which is asked for by name.
if [[ "${KM_CMAKE_ARGS:-}" == *KM_ORDER_FUNCTIONS=ON* ]]; then
  PACKAGES+=(lld)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "Installing packages needs root: run this as root once, or install sudo" >&2
      exit 1
    fi
    as_root=(sudo)
  fi
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if [ "${KM_PACKAGES_ONLY:-0}" = 1 ]; then
  exit 0
fi

BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${KM_BUILD_TYPE:-RelWithDebInfo}" \
  -DKM_WERROR="${KM_WERROR:-ON}" ${KM_CMAKE_ARGS:-} >/dev/null
# shellcheck disable=SC2086 # KM_TARGETS is a list of names
cmake --build "$BUILD_DIR" -j"$(nproc)" ${KM_TARGETS:+--target $KM_TARGETS}
