# Sourced by the scripts that run the program on a virtual display of their own.
# start_private_display FOLDER SCREEN: starts Xvfb on a display number it picks itself (the
# number is written to FOLDER/display), exports DISPLAY and sets XVFB_PID.
start_private_display() {
  exec 3>"$1/display"
  Xvfb -displayfd 3 -screen 0 "$2" -nolisten tcp >/dev/null 2>&1 &
  XVFB_PID=$!
  exec 3>&-
  for _ in $(seq 100); do [ -s "$1/display" ] && break; sleep 0.1; done
  export DISPLAY=":$(cat "$1/display")"
}
