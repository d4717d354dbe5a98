# shellcheck shell=bash
# Sourced by the scripts that run Windows programs in bulk (./run, ./test,
# bench/run): one wineserver for all their programs, with Wine's system
# processes started before the first of them.
#
# The first Windows program of a fresh wineserver starts Wine's services
# (services.exe, winedevice.exe and others), and the first one that uses the
# desktop starts explorer.exe for it. They inherit that program's standard
# handles: a pipe handed to it stays open as long as they live, and whoever
# reads that pipe (CTest) waits for them. The services live as long as the
# server; the desktop's explorer ends a second after the desktop's last
# program, and the next program starts a new one. So a program of our own,
# the desktop's holder, starts them all with nothing of the tests to inherit,
# holds the desktop open until the session ends, and is running before any
# other program starts.

# wine_session_start PREFIX: uses the Wine prefix PREFIX (made by
# scripts/wine-prefix) with debug channels off, starts a persistent server
# there unless one runs already, and starts the services and the desktop, on
# the screen that DISPLAY names (none where it is unset). One session at a
# time per script; wine_session_end ends it before the next.
#
# One session at a time in a prefix: another run's waits for this one's end
# (PREFIX.lock), unless this run started it, and then it only uses this one.
# A server that a run of ours left there (its note, .session, says so) was a
# killed run's, and is ended first. A server that no run of ours started (a
# user's, by hand) is used where its screen is the one asked for, with a line
# that says so; on another screen the answers would be its screen's, and the
# start fails, saying why.
. "${BASH_SOURCE[0]%/*}/wine-tools.sh"
. "${BASH_SOURCE[0]%/*}/lock.sh"
wine_session_server=
wine_session_lock_file=
wine_session_starting=
# wine_session_lock PREFIX: takes PREFIX's lock ahead of its session, for a
# command that holds it with locks that come after it (scripts/lock.sh).
wine_session_lock() {
  lock_take prefix "$(realpath -m "$1").lock" "the Wine session in $1"
}
wine_session_job=
# The one CPU the session's server is held to (one_cpu), where it is.
wine_session_cpu=
# shellcheck disable=SC2034  # wine_session_cpu
wine_session_start() {
  wine_session_lock "$1"
  WINEPREFIX=$(realpath -m "$1")
  export WINEPREFIX WINEDEBUG=-all
  [ -n "$lock_joined$lock_already" ] || wine_session_lock_file=$WINEPREFIX.lock
  local note=$WINEPREFIX/.session started=
  # The server and the processes the session starts share one CPU (one_cpu,
  # scripts/wine-tools.sh); once started they mostly wait. The run's programs
  # join them there only where it asks (wine_session_run --beside).
  local on_cpu
  read -r -a on_cpu <<<"$(one_cpu)"
  [ -n "$lock_joined" ] || wine_session_starting=$WINEPREFIX
  # -p fails where a server runs in this prefix already: the session of the
  # run that started this one, used as it is; one a killed run left, ended
  # first; or someone else's, left alone at the end. Not one of this run's
  # descriptors goes with it: it would hold this run's locks.
  if (lock_without ${on_cpu[@]+"${on_cpu[@]}"} "$WINESERVER" -p) </dev/null >/dev/null 2>&1; then
    started=yes
  elif [ -n "$lock_joined" ]; then
    wine_session_cpu=$(wine_session_server_cpu)
    return 0
  elif [ -f "$note" ]; then
    echo "wine-session: ending the Wine session in $WINEPREFIX that a killed run left ($(<"$note"))" >&2
    "$WINESERVER" -k 2>/dev/null || true
    "$WINESERVER" -w 2>/dev/null || true
    (lock_without ${on_cpu[@]+"${on_cpu[@]}"} "$WINESERVER" -p) </dev/null >/dev/null 2>&1 && started=yes
  else
    local theirs
    theirs=$(wine_session_server_display "$WINEPREFIX")
    if [ "$theirs" != "${DISPLAY:-none}" ]; then
      echo "wine-session: a Wine server that this run did not start runs in $WINEPREFIX, on the screen" \
        "$theirs, not ${DISPLAY:-none}; stop it (WINEPREFIX=$WINEPREFIX $WINESERVER -k) and try again" >&2
      wine_session_starting=
      return 1
    fi
    echo "wine-session: a Wine server that this run did not start runs in $WINEPREFIX; the programs use it" >&2
    wine_session_cpu=$(wine_session_server_cpu)
  fi
  if [ -n "$started" ]; then
    wine_session_server=$WINEPREFIX
    wine_session_cpu=${on_cpu[2]:-}
    echo "$(lock_holder), since $(date +%T))" >"$note"
  fi
  wine_session_starting=
  # The desktop's holder: a command prompt waiting for input that never comes,
  # until wine_session_end closes its input. The 64-bit loader needs no qemu.
  # A coprocess's pipes are no other program's: closing ours ends it.
  # The services it starts take its environment: without Wine's USB driver,
  # whose libusb thread outlives the server's order to end, which then waits
  # half a second for it before killing it, at every session's end.
  coproc WINE_SESSION_HOLDER {
    WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}wineusb.sys=d" lock_without \
      ${on_cpu[@]+"${on_cpu[@]}"} "$WINE64" cmd.exe 2>/dev/null
  }
  # Once it answers it runs, and holds the desktop: a desktop that some other
  # program opened first closes a second after that program ends, before a
  # slow holder is in, and the next program's desktop holds that one's output.
  # A holder that never answers fails the start: the programs would open the
  # desktop themselves, and the run would wait for their output for ever.
  # A holder that ended at once may be reaped already, its pipes closed and
  # its array unset, or its input is closed: the write fails (SIGPIPE ignored
  # for it alone, in this shell, where the pipes are) and so does the read.
  local line held= status=0
  trap '' PIPE
  { echo "echo wine-session-held" >&"${WINE_SESSION_HOLDER[1]:-}"; } 2>/dev/null || true
  trap - PIPE
  # 180 s: many times a loaded machine's first start of it in a new prefix.
  while IFS= read -r -t 180 line 2>/dev/null <&"${WINE_SESSION_HOLDER[0]:-}" || { status=$?; false; }; do
    [[ ${line%$'\r'} != *wine-session-held ]] || { held=yes; break; }
  done
  if [ -z "$held" ]; then
    if [ "$status" -gt 128 ]; then
      echo "wine-session: the desktop's holder in $WINEPREFIX did not answer within 180 s" >&2
    else
      echo "wine-session: the desktop's holder in $WINEPREFIX ended without answering" >&2
    fi
    return 1
  fi
  # Returns once the services run. Waited for, not run in the foreground:
  # bash keeps a signal's trap until a foreground command ends.
  (lock_without ${on_cpu[@]+"${on_cpu[@]}"} "$WINE64" cmd.exe /c exit) </dev/null >/dev/null 2>&1 &
  wait "$!" || true
}

# wine_session_run [--beside] COMMAND...: starts COMMAND (a command or a
# function) in the background, its pid in wine_session_job; wine_session_end
# ends it before the session. It stays in this run's process group, for a
# signal to the group. With --beside it runs on the CPU of the session's
# server, where there is one: for round_trip.exe, ours, which talks to the
# server most of its time and there takes half the CPU time (a program of
# the user's goes where the scheduler puts it).
# It holds none of this run's locks: a Windows program may start the desktop's
# explorer.exe, which lives as long as the desktop, and in a session that is
# not this run's (tests/session in) outlives the run, and would hold them.
wine_session_run() {
  local cpu=
  [ "$1" != --beside ] || { cpu=$wine_session_cpu; shift; }
  (
    lock_close
    [ -z "$cpu" ] || taskset -pc "$cpu" "$BASHPID" >/dev/null 2>&1 || true
    if declare -F "$1" >/dev/null; then "$@"; else exec "$@"; fi
  ) </dev/null &
  wine_session_job=$!
}

# wine_session_server_cpu: the one CPU that the server in WINEPREFIX is
# held to, where it is held to one.
wine_session_server_cpu() {
  local pid cpus
  for pid in $(wine_session_servers_in "$WINEPREFIX"); do
    cpus=$(cpus_allowed "$pid") && [[ $cpus =~ ^[0-9]+$ ]] && echo "$cpus"
    return 0
  done
}

# wine_session_servers_in PREFIX: the process ids of the servers that run
# in PREFIX (WINEPREFIX in their environment) and that this run can see.
wine_session_servers_in() {
  local pid
  for pid in $(wine_servers); do
    grep -qzxF "WINEPREFIX=$1" "/proc/$pid/environ" 2>/dev/null && echo "$pid"
  done
}

# wine_session_server_display PREFIX: the screen of the server that runs in
# PREFIX, as the DISPLAY in its environment names it ("none" without one),
# "unknown" where it cannot be read.
wine_session_server_display() {
  local pid display
  for pid in $(wine_session_servers_in "$1"); do
    display=$(tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ") || continue
    display=$(grep -m 1 '^DISPLAY=.' <<<"$display") || { echo none; return; }
    echo "${display#DISPLAY=}"
    return
  done
  echo unknown
}

# wine_session_end: ends the session's command, lets the desktop go, and
# stops the server that wine_session_start started, waiting for its end; also
# one whose start a signal cut short. What is left of it all ends with the
# command that started it (scripts/contain).
# shellcheck disable=SC2034  # wine_session_cpu
wine_session_end() {
  local i job=$wine_session_job holder=${WINE_SESSION_HOLDER_PID:-} input=${WINE_SESSION_HOLDER[1]:-}
  wine_session_job=
  if [ -n "$job" ]; then
    # Its scripts end on SIGTERM and end what they started; so that nothing
    # of it can start a server of its own, it is gone before the server. It
    # has 30 s: traced-run gives its program 2 s after SIGTERM, and then
    # looks for what it left, slowly on a loaded machine; killed before
    # that it would leave the program running.
    kill -TERM "$job" 2>/dev/null || true
    for ((i = 0; i < 300; i++)); do
      process_alive "$job" || break
      sleep 0.1
    done
    kill -KILL "$job" 2>/dev/null || true
  fi
  [ -z "$input" ] || exec {input}>&-
  # Each server is gone on return, so that a new session may start in its
  # prefix, and so is every program of its own that it had.
  local prefix=${wine_session_server:-$wine_session_starting}
  if [ -n "$prefix" ]; then
    WINEPREFIX=$prefix "$WINESERVER" -k 2>/dev/null || true
    WINEPREFIX=$prefix "$WINESERVER" -w 2>/dev/null || true
    rm -f "$prefix/.session"
  fi
  wine_session_server= wine_session_starting= wine_session_cpu=
  if [ -n "$holder" ]; then
    for ((i = 0; i < 300; i++)); do
      process_alive "$holder" || break
      sleep 0.1
    done
  fi
  if [ -n "$wine_session_lock_file" ]; then
    lock_release "$wine_session_lock_file"
    wine_session_lock_file=
  fi
}
