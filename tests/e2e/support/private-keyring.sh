#!/usr/bin/env bash
# Run under dbus-run-session: a gnome-keyring-daemon of its own (a fresh home, a login keyring
# unlocked with an empty password) on that private session bus. Prints "bus ADDRESS", then
# "ready" once the keyring takes secrets, and keeps both up until standard input closes.
# With the argument "no-login-keyring" the daemon starts with no keyring at all, as on a desktop
# where none was ever made: the first secret stored asks for a new keyring's password.
# With "password-keyring DIR" the keyrings are kept in DIR from one start to the next: the first
# start makes a login keyring with the password "k3yring", unlocked; every later one finds it
# locked, as after a login that did not unlock it, and its first read asks for the password.
# Also prints "daemon PID", whose end tells that the daemon went down.
set -euo pipefail
login=true
unlock=$'\n'
keep=""
if [[ "${1:-}" == no-login-keyring ]]; then login=false; fi
if [[ "${1:-}" == password-keyring ]]; then
  keep="$2"
  mkdir -p "$keep"
  unlock=k3yring
  if compgen -G "$keep/keyrings/*.keyring" >/dev/null; then unlock=""; fi
fi
home="$(mktemp -d)"
daemon=0
cleanup() {
  if [[ $daemon -gt 0 ]]; then
    kill "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
  fi
  rm -rf "$home"
}
trap cleanup EXIT
echo "bus $DBUS_SESSION_BUS_ADDRESS"
(
  export HOME="$home" XDG_DATA_HOME="${keep:-$home/data}" XDG_RUNTIME_DIR="$home"
  if $login && [[ -n "$unlock" ]]; then
    printf '%s' "$unlock" | exec gnome-keyring-daemon --foreground --unlock --components=secrets
  else
    exec gnome-keyring-daemon --foreground --components=secrets </dev/null
  fi
) >"$home/daemon.log" 2>&1 &
daemon=$!
# Ask only once the daemon owns the name: an earlier call would start another one by activation.
ready=false
for _ in $(seq 1 300); do
  owner="$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null || true)"
  if [[ "$owner" == "(true,)" ]]; then
    alias="$(gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
      --method org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null || true)"
    if [[ "$alias" == *collection* ]] || { ! $login && [[ "$alias" == *"'/'"* ]]; }; then ready=true; break; fi
  fi
  if ! kill -0 "$daemon" 2>/dev/null; then break; fi
  sleep 0.1
done
if [[ "$ready" != true ]]; then
  echo "keyring daemon did not come up:" >&2
  cat "$home/daemon.log" >&2
  exit 1
fi
pid="$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets 2>/dev/null || true)"
pid="$(sed -n 's/.*uint32 \([0-9]*\).*/\1/p' <<<"$pid")"
echo "daemon ${pid:-0}"
echo ready
cat >/dev/null
