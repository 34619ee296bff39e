#!/usr/bin/env bash
# Installs what is missing, builds the program (kmzd and kmzd-net only, in ./build-run) and
# starts it as the desktop user: its data folder, its start at logon and the browser it opens
# are that user's. Run by the desktop user, it installs packages through sudo; run through sudo,
# it builds and starts the program as the user who called sudo. Run as root without sudo (a
# machine with no other user), it runs as root. Without a display it starts a virtual one
# (Xvfb) so the program can run on a headless machine.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=(env BUILD_DIR=build-run
       KM_CMAKE_ARGS="-DKM_BUILD_TESTS=OFF -DKM_BUILD_BENCH=OFF -DKM_FUZZ=OFF"
       KM_TARGETS="kmzd kmzd-net" bash scripts/setup.sh)
PROGRAM=(./build-run/app/kmzd "$@")
if [ -z "${DISPLAY:-}" ]; then
  PROGRAM=(xvfb-run -a -s "-screen 0 1280x800x24" "${PROGRAM[@]}")
fi

if [ "$(id -u)" -ne 0 ] || [ -z "${SUDO_USER:-}" ] || [ "${SUDO_USER}" = root ]; then
  "${BUILD[@]}"
  exec "${PROGRAM[@]}"
fi

# Through sudo: the packages as root, the build and the program as the user who called sudo.
# sudo keeps DISPLAY and XAUTHORITY; the session's own folder and bus are found again, so that
# the program meets a copy started from the desktop and reaches the tray.
KM_PACKAGES_ONLY=1 bash scripts/setup.sh
uid=$(id -u "$SUDO_USER")
home=$(getent passwd "$SUDO_USER" | cut -d: -f6)
session=(HOME="$home" USER="$SUDO_USER" LOGNAME="$SUDO_USER")
if [ -n "${XAUTHORITY:-}" ]; then
  session+=(XAUTHORITY="$XAUTHORITY")
fi
if [ -d "/run/user/$uid" ] && [ "$(stat -c %u "/run/user/$uid")" = "$uid" ]; then
  session+=(XDG_RUNTIME_DIR="/run/user/$uid")
  if [ -S "/run/user/$uid/bus" ]; then
    session+=(DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/$uid/bus")
  fi
fi
as_user=(runuser -u "$SUDO_USER" -- env "${session[@]}")
"${as_user[@]}" "${BUILD[@]}"
exec "${as_user[@]}" "${PROGRAM[@]}"
