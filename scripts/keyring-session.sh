#!/bin/sh
# Runs a command inside a private D-Bus session whose Secret Service is a gnome-keyring with an
# unlocked login keyring, made from scratch in a temporary HOME (no real keyring is touched).
# The command sees VORNA_TEST_KEYRING=1. Exits 77 (skipped) when a needed program is missing.
#   scripts/keyring-session.sh PROGRAM [ARGS...]
for tool in dbus-run-session dbus-send gnome-keyring-daemon secret-tool; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool not found (Debian packages dbus, gnome-keyring, libsecret-tools)"
    exit 77
  fi
done
[ $# -ge 1 ] || { echo "usage: $0 PROGRAM [ARGS...]" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vorna-keyring-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT INT TERM
mkdir -p "$work/home" "$work/run" "$work/data" "$work/config" "$work/cache"
chmod 700 "$work/run"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data" \
       XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL DISPLAY WAYLAND_DISPLAY

# --unlock reads the password from stdin and creates the login keyring with it; the daemon it
# starts serves org.freedesktop.secrets on this session's bus and ends with the bus.
# It returns before the daemon has taken that name: the command starts once the name has an
# owner and the default collection is unlocked (a call before would start a second daemon by
# bus activation, whose keyring is locked).
dbus-run-session -- sh -c '
  printf "vorna-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>"$XDG_RUNTIME_DIR/keyring.err" || {
    echo "gnome-keyring-daemon did not start:" >&2; cat "$XDG_RUNTIME_DIR/keyring.err" >&2; exit 1; }
  ask() { dbus-send --session --print-reply "$@" 2>/dev/null; }
  serving() {
    ask --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets |
      grep -q "boolean true" || return 1
    c=$(ask --dest=org.freedesktop.secrets /org/freedesktop/secrets org.freedesktop.Secret.Service.ReadAlias \
          string:default | sed -n "s/.*object path \"\(.*\)\".*/\1/p")
    [ -n "$c" ] && [ "$c" != / ] || return 1
    ask --dest=org.freedesktop.secrets "$c" org.freedesktop.DBus.Properties.Get \
      string:org.freedesktop.Secret.Collection string:Locked | grep -q "boolean false"
  }
  give_up=$(($(date +%s) + 60))  # only a hung daemon takes this long
  until serving; do
    if [ "$(date +%s)" -ge "$give_up" ]; then
      echo "gnome-keyring-daemon did not serve an unlocked org.freedesktop.secrets:" >&2
      cat "$XDG_RUNTIME_DIR/keyring.err" >&2
      exit 1
    fi
    sleep 0.05
  done
  VORNA_TEST_KEYRING=1 "$@"
' keyring-session "$@"
