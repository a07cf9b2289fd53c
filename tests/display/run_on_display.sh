#!/bin/sh
# Runs one display test: osk_script_runner with its arguments. Skips (77)
# without a DISPLAY. SDL's x11 driver opens the display, closes it and opens
# it again at once; a loaded Xvfb now and then drops the second connection
# ("Couldn't open X11 display"), so a failed run is tried twice more. A
# real fault fails all three.
[ -n "$DISPLAY" ] || { echo "no DISPLAY: skipped"; exit 77; }
for try in 1 2 3; do
  "$@" && exit 0
  echo "(try $try of 3 failed)"
  sleep 1
done
exit 1
