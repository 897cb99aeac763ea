#!/usr/bin/env bash
# Runs one command under a private Xvfb and stops the server afterwards.
#
# Xvfb picks the display number itself (-displayfd): it takes only a number whose lock file and
# sockets, the abstract one included, are all free. Guessing a number from the lock files alone
# (as xvfb-run -a does) can land on an X server of another container that shares this network
# namespace, whose clients then fail with "cannot open display". -noreset keeps the server up
# between one test's window and the next.
set -euo pipefail
screen="${YVO_XVFB_SCREEN:-1600x1200x24}"
dir="$(mktemp -d)"
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/log" &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$dir"' EXIT
for _ in $(seq 1 300); do
  if grep -q '^[0-9]\+$' "$dir/display" 2>/dev/null; then break; fi
  if ! kill -0 "$server" 2>/dev/null; then
    echo "Xvfb did not start:" >&2
    cat "$dir/log" >&2
    exit 1
  fi
  sleep 0.1
done
number="$(head -n1 "$dir/display")"
if [[ -z "$number" ]]; then
  echo "Xvfb gave no display number in time" >&2
  exit 1
fi
export DISPLAY=":$number"
unset XAUTHORITY WAYLAND_DISPLAY
# A run that brings no sound server of its own gets none: a sound client would otherwise start
# one in the run's home, and that one would outlive the run.
export PULSE_SERVER="${PULSE_SERVER:-unix:$dir/no-sound-server}"
# The first client also builds the keymap; let that happen before the command's clients race in.
answered=false
for _ in $(seq 1 300); do
  if xdotool getdisplaygeometry >/dev/null 2>&1; then answered=true; break; fi
  if ! kill -0 "$server" 2>/dev/null; then break; fi
  sleep 0.1
done
if [[ "$answered" != true ]]; then
  echo "Xvfb on $DISPLAY does not answer:" >&2
  cat "$dir/log" >&2
  exit 1
fi
# The command runs in the background so that a signal to this script reaches it too: otherwise a
# stopped run would leave it going on without a display. A background job ignores SIGINT, hence TERM.
"$@" <&0 &
command_pid=$!
trap 'kill -TERM "$command_pid" 2>/dev/null || true' INT TERM HUP
while :; do
  wait "$command_pid" || true
  # A trapped signal ends the wait early; wait again until the command itself has ended.
  if ! kill -0 "$command_pid" 2>/dev/null; then break; fi
done
# The last wait may have been cut short by a signal: ask bash for the status it kept.
status=0
wait "$command_pid" || status=$?
exit "$status"
