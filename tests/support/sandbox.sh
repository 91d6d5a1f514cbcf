#!/usr/bin/env bash
# Runs one command in a private desktop environment for tests:
#   sandbox.sh [--xvfb] [--wm] [--dbus] [--keyring] [--new-keyring] [--atspi] [--] command [args...]
# Always: a fresh HOME and XDG directories under /tmp, removed afterwards.
#   --xvfb     a private Xvfb (3840x2160x24, -noreset) on a free display; DISPLAY is set
#   --wm       --xvfb plus openbox as window manager
#   --dbus     a private session bus (dbus-run-session) that starts the
#              machine's services on demand, but for the Secret Service: a
#              case has one only where it says so or starts one itself
#   --keyring  --dbus plus gnome-keyring's Secret Service, unlocked (password "test"),
#              which the bus starts again on demand (as a desktop's does)
#   --new-keyring  --dbus plus gnome-keyring's Secret Service with no keyring
#              yet, as on a new account: the first store asks for a new
#              keyring's password
#   --atspi    --dbus plus the accessibility bus, with Qt accessibility switched on
#   --stacks-after SECONDS
#              if the command still runs after SECONDS, print the stacks of
#              its own processes (not the daemons') to stderr, once: a case
#              about to be stopped by its time limit then says where it hung
# Nothing here touches the user's real session: every daemon is started for
# this one command and stopped when it ends.
set -uo pipefail

if [[ "${1:-}" == "__inner" ]]; then
  shift
  keyring=0 atspi=0
  while [[ $# -gt 0 ]]; do
    case "$1" in
      --keyring) keyring=1 ;;
      --new-keyring) keyring=new ;;
      --atspi) atspi=1 ;;
      --) shift; break ;;
    esac
    shift
  done
  pids=()
  # Continued too: a case may have stopped the keyring's daemon (one that
  # answers late), and a stopped process does not end on SIGTERM.
  cleanup_inner() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; kill -CONT "$p" 2>/dev/null; done; }
  trap cleanup_inner EXIT
  # Asks the bus itself, so that nothing is activated: a call to the name
  # before its daemon has claimed it would start a second daemon from the
  # bus's service files.
  bus_call() {
    dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus / "org.freedesktop.DBus.$1" \
      "string:$2" 2>/dev/null
  }
  wait_for_name() {
    for _ in $(seq 1 100); do
      [[ "$(bus_call NameHasOwner "$1")" == *true* ]] && return
      sleep 0.05
    done
  }
  if [[ $keyring != 0 ]]; then
    if [[ $keyring == 1 ]]; then
      # --unlock reads the password from stdin and creates the login keyring if needed.
      eval "$(printf 'test' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
    else
      eval "$(gnome-keyring-daemon --start --components=secrets 2>/dev/null)" || true
    fi
    export GNOME_KEYRING_CONTROL
    wait_for_name org.freedesktop.secrets
    # The daemon forks away; this private bus names the one that is ours
    # (other cases run their own at the same time).
    kpid=$(bus_call GetConnectionUnixProcessID org.freedesktop.secrets | awk '{print $2}')
    [[ -n "$kpid" ]] && pids+=("$kpid")
  fi
  if [[ $atspi == 1 ]]; then
    launcher=/usr/libexec/at-spi-bus-launcher
    [[ -x $launcher ]] || launcher=/usr/lib/at-spi2-core/at-spi-bus-launcher
    "$launcher" --launch-immediately >/dev/null 2>&1 &
    pids+=($!)
    export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_ACCESSIBILITY=1 NO_AT_BRIDGE=0
    wait_for_name org.a11y.Bus
  fi
  "$@"
  rc=$?
  exit $rc
fi

xvfb=0 wm=0 dbus=0 keyring=0 stacks_after=0 inner_flags=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --stacks-after) stacks_after=$2; shift ;;
    --xvfb) xvfb=1 ;;
    --wm) xvfb=1; wm=1 ;;
    --dbus) dbus=1 ;;
    --keyring) dbus=1; keyring=1; inner_flags+=(--keyring) ;;
    --new-keyring) dbus=1; keyring=1; inner_flags+=(--new-keyring) ;;
    --atspi) dbus=1; inner_flags+=(--atspi) ;;
    --) shift; break ;;
    *) break ;;
  esac
  shift
done
if [[ $# -eq 0 ]]; then
  echo "usage: $0 [--xvfb] [--wm] [--dbus] [--keyring] [--new-keyring] [--atspi] [--stacks-after SECONDS]" \
       "[--] command [args...]" >&2
  exit 2
fi

tmp=$(mktemp -d /tmp/qm-sandbox.XXXXXX)
pids=()
# A process and everything below it, the leaves first: stopped early, the
# command runs under dbus-run-session, which leaves its bus and the command
# running when it is killed alone.
kill_tree() {
  local child
  for child in $(pgrep -P "$1"); do kill_tree "$child"; done
  kill "$1" 2>/dev/null
}
# Every process below one, depth first.
tree() {
  local child
  for child in $(pgrep -P "$1"); do echo "$child"; tree "$child"; done
}
# The stacks of the command's processes: the test and the programs it
# started, not the system's daemons (Xvfb, the bus, the keyring).
print_stacks() {
  local p exe
  for p in "$1" $(tree "$1"); do
    exe=$(readlink "/proc/$p/exe" 2>/dev/null) || continue
    [[ $exe == /usr/* || $exe == /bin/* ]] && continue
    echo "sandbox: still running after ${stacks_after} s: $p $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)"
    if command -v gdb >/dev/null; then
      gdb -p "$p" -batch -nx -ex 'set pagination off' -ex 'thread apply all bt' 2>&1 |
        grep -E '^(Thread|#)'
    fi
  done
}
cleanup() {
  for p in "${pids[@]}"; do kill_tree "$p"; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

mkdir -p "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/run"
chmod 700 "$tmp/run"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" \
       XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/run"
# An X11 session, whatever the caller's is (the program treats a Wayland
# session as one it cannot share); tests that need a Wayland one say so.
unset WAYLAND_DISPLAY XDG_SESSION_TYPE
# Without a private bus, point D-Bus clients at nothing: an unset address with
# DISPLAY set makes libdbus autolaunch a session bus that outlives the test.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-session-bus"
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$tmp/no-system-bus"
# Without a display of their own, widgets render offscreen.
[[ $xvfb == 1 ]] || { unset DISPLAY; export QT_QPA_PLATFORM=offscreen; }

if [[ $xvfb == 1 ]]; then
  # Without autorepeat (-r): a test's key is pressed and released by xdotool,
  # which a loaded machine can stall in between for longer than the repeat
  # delay; the server would then type the key again by itself (a password
  # typed twice no longer matches).
  Xvfb -displayfd 3 -screen 0 3840x2160x24 -noreset -nolisten tcp -r +extension RANDR \
    3>"$tmp/displayfd" >"$tmp/xvfb.log" 2>&1 &
  pids+=($!)
  # Bounded by time, not by tries: on a loaded machine each try is slow.
  deadline=$((SECONDS + 30))
  until [[ -s "$tmp/displayfd" ]] || ((SECONDS >= deadline)); do
    sleep 0.025
  done
  if [[ ! -s "$tmp/displayfd" ]]; then
    echo "sandbox: Xvfb did not start" >&2; cat "$tmp/xvfb.log" >&2; exit 1
  fi
  export DISPLAY=":$(head -n1 "$tmp/displayfd")"
  export QT_QPA_PLATFORM=xcb
  if [[ $wm == 1 ]]; then
    # Openbox runs its startup command once it manages windows. It claims the
    # screen (_NET_SUPPORTING_WM_CHECK) well before that, and a window mapped
    # in between may never be managed, so never shown: wait for the command.
    openbox --sm-disable --startup "touch $tmp/openbox-ready" >"$tmp/openbox.log" 2>&1 &
    openbox=$!
    pids+=($openbox)
    deadline=$((SECONDS + 30))
    until [[ -e "$tmp/openbox-ready" ]] && xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
      if ((SECONDS >= deadline)); then
        echo "sandbox: openbox did not start" >&2; cat "$tmp/openbox.log" >&2; exit 1
      fi
      sleep 0.025
    done
  fi
fi

# The session bus's configuration without a keyring: the machine's, with its
# services but the Secret Service's (gnome-keyring is one the bus would start
# on demand, and a program that counts it as there would make a keyring of
# it). A case with a keyring starts its daemon itself, and keeps the
# machine's configuration: gnome-keyring stops when a prompt is dismissed
# over the bus, and the bus starts it again at the next call.
session_bus_config() {
  local services="$tmp/dbus-services" f
  mkdir -p "$services"
  for f in /usr/local/share/dbus-1/services/*.service /usr/share/dbus-1/services/*.service; do
    [[ -e $f && ! -e $services/${f##*/} ]] || continue
    grep -qx 'Name=org.freedesktop.secrets' "$f" && continue
    ln -s "$f" "$services/${f##*/}"
  done
  sed "s|<standard_session_servicedirs */>|<servicedir>$services</servicedir>|" \
    /usr/share/dbus-1/session.conf >"$tmp/session-bus.conf"
}

# The command keeps this script's stdin (a job in the background would read
# from /dev/null): programs driven through their stdin run in a sandbox too.
if [[ $dbus == 1 ]]; then
  bus_config=(--config-file="$tmp/session-bus.conf")
  if [[ $keyring == 1 ]]; then bus_config=(); else session_bus_config; fi
  dbus-run-session "${bus_config[@]}" -- bash "$0" __inner "${inner_flags[@]}" -- "$@" <&0 &
else
  "$@" <&0 &
fi
child=$!
pids=("$child" "${pids[@]}")
if ((stacks_after > 0)); then
  # A watch, not a wait for the command: it only ever prints.
  (sleep "$stacks_after"; kill -0 "$child" 2>/dev/null && print_stacks "$child" >&2) &
  pids+=($!)
fi
wait "$child"
rc=$?
# A failed case under a window manager says whether the manager was still
# there: windows mapped after it went away are never shown.
if [[ $rc != 0 && -n "${openbox:-}" ]] && ! kill -0 "$openbox" 2>/dev/null; then
  echo "sandbox: openbox had exited" >&2; cat "$tmp/openbox.log" >&2
fi
exit $rc
