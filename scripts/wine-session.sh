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
# the screen that DISPLAY names (none where it is unset). May be called for
# several prefixes, one session each; the last one's prefix stays exported.
#
# One session at a time in a prefix: another run's waits for this one's end
# (PREFIX.lock), unless this run started it, and then it only uses this one.
# A server that no run of ours started (a user's, by hand) is used where its
# screen is the one asked for, with a line that says so; on another screen the
# answers would be its screen's, and the start fails, saying why.
. "$(dirname "${BASH_SOURCE[0]}")/wine-tools.sh"
. "$(dirname "${BASH_SOURCE[0]}")/lock.sh"
wine_session_servers=()
wine_session_holders=()
wine_session_locks=()
wine_session_starting=
# wine_session_lock PREFIX: takes PREFIX's lock ahead of its session, for a
# command that holds it with locks that come after it (scripts/lock.sh).
wine_session_lock() {
  lock_take prefix "$(realpath -m "$1").lock" "the Wine session in $1"
}
wine_session_job= wine_session_token= wine_session_mark=
wine_session_start() {
  wine_session_lock "$1"
  WINEPREFIX=$(realpath -m "$1")
  export WINEPREFIX WINEDEBUG=-all
  [ -n "$lock_joined$lock_already" ] || wine_session_locks+=("$WINEPREFIX.lock")
  # -p fails where a server runs in this prefix already: the session of the
  # run that started this one, used as it is; someone else's, left alone at
  # the end; or one a stopped run left, ended first. The server
  # carries this run's process group in its environment: a signal that comes
  # before it is noted as ours finds it by that (wine_session_end).
  local owner=$WINEPREFIX/.session-group started= group
  group=$(process_group)
  wine_session_starting=$WINEPREFIX
  if WINE_SESSION_GROUP=$group "$WINESERVER" -p </dev/null >/dev/null 2>&1; then
    started=yes
  elif [ -f "$owner" ] && ! process_group_alive "$(<"$owner")"; then
    echo "wine-session: ending the Wine session in $WINEPREFIX that a stopped run left behind" >&2
    "$WINESERVER" -k 2>/dev/null || true
    "$WINESERVER" -w 2>/dev/null || true
    WINE_SESSION_GROUP=$group "$WINESERVER" -p </dev/null >/dev/null 2>&1 && started=yes
  elif [ -n "$lock_joined" ]; then
    wine_session_starting=
    return 0
  else
    local theirs
    theirs=$(wine_session_server_display "$WINEPREFIX")
    if [ "$theirs" != "${DISPLAY:-none}" ]; then
      echo "wine-session: a Wine server that this run did not start runs in $WINEPREFIX, on the screen" \
        "$theirs, not ${DISPLAY:-none}; stop it (WINEPREFIX=$WINEPREFIX $WINESERVER -k) and try again" >&2
      return 1
    fi
    echo "wine-session: a Wine server that this run did not start runs in $WINEPREFIX; the programs use it" >&2
  fi
  if [ -n "$started" ]; then
    wine_session_servers+=("$WINEPREFIX")
    echo "$group" >"$owner"
  fi
  wine_session_starting=
  # The desktop's holder: a command prompt waiting for input that never comes,
  # until wine_session_end closes its input. The 64-bit loader needs no qemu.
  local dir holder answer line
  dir=$(mktemp -d)
  mkfifo "$dir/in" "$dir/out"
  # Marked, with what it starts (the desktop, the services): a holder that
  # the server's end killed is not gone at once, and the session's end waits
  # for it.
  : "${wine_session_mark:=WINE_SESSION_HOLDER=$(cat /proc/sys/kernel/random/uuid)}"
  WINE_SESSION_HOLDER=${wine_session_mark#*=} \
    wine_session_without_holders "$WINE64" cmd.exe <"$dir/in" >"$dir/out" 2>/dev/null &
  exec {holder}>"$dir/in" {answer}<"$dir/out"
  rm -r "$dir"
  wine_session_holders+=("$holder")
  # Once it answers it runs, and holds the desktop: a desktop that some other
  # program opened first closes a second after that program ends, before a
  # slow holder is in, and the next program's desktop holds that one's output.
  # A holder that never answers fails the start: the programs would open the
  # desktop themselves, and the run would wait for their output for ever.
  echo "echo wine-session-held" >&"$holder"
  local held=
  while IFS= read -r -t 60 line <&"$answer"; do
    [[ ${line%$'\r'} != *wine-session-held ]] || { held=yes; break; }
  done
  exec {answer}<&-
  if [ -z "$held" ]; then
    echo "wine-session: the desktop's holder in $WINEPREFIX did not answer within 60 s" >&2
    return 1
  fi
  # Returns once the services run. Waited for, not run in the foreground:
  # bash keeps a signal's trap until a foreground command ends, and a Wine
  # program that a signal caught while it started has been seen to wait for
  # ever; marked, so that the session's end ends it.
  WINE_SESSION_HOLDER=${wine_session_mark#*=} \
    wine_session_without_holders "$WINE64" cmd.exe /c exit </dev/null >/dev/null 2>&1 &
  wait "$!" || true
}

# wine_session_run COMMAND...: starts COMMAND (a command or a function) in the
# background, its pid in wine_session_job, with a token in its environment
# that every process it starts inherits. wine_session_end ends them all, and
# waits for them, before the session: a script of it that went on after the
# session's end would start a server of its own with its next Wine call.
# They stay in this run's process group, for a signal to the group.
wine_session_run() {
  wine_session_token=$(cat /proc/sys/kernel/random/uuid)
  WINE_SESSION_JOB=$wine_session_token "$@" </dev/null &
  wine_session_job=$!
}

# wine_session_without_holders COMMAND...: runs COMMAND without the write ends
# of the holders' input, so that closing ours ends them.
wine_session_without_holders() (
  local fd
  for fd in "${wine_session_holders[@]}"; do
    exec {fd}>&-
  done
  exec "$@"
)

# wine_session_servers_in PREFIX: the process ids of the servers that run
# in PREFIX (WINEPREFIX in their environment).
wine_session_servers_in() {
  local comm name pid
  for comm in /proc/[0-9]*/comm; do
    { read -r name <"$comm"; } 2>/dev/null || continue
    [[ $name == wineserver* ]] || continue
    pid=${comm#/proc/}
    pid=${pid%/comm}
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

# wine_session_ours PREFIX GROUP: the process ids of the servers in PREFIX
# that the run of process group GROUP started (GROUP in their environment).
wine_session_ours() {
  local pid
  for pid in $(wine_session_servers_in "$1"); do
    grep -qzxF "WINE_SESSION_GROUP=$2" "/proc/$pid/environ" 2>/dev/null && echo "$pid"
  done
}

# wine_session_end: lets every desktop go, and stops the servers that
# wine_session_start started, waiting for their end; also one whose start a
# signal cut short, before it was noted.
wine_session_end() {
  local fd prefix pid i owner group lock
  if [ -n "$wine_session_job" ]; then
    # Its scripts end at once on SIGTERM (they trap none); whatever is still
    # there after two seconds is killed, until nothing that carries the token
    # is left, so that nothing can start another.
    processes_end_marked "WINE_SESSION_JOB=$wine_session_token"
    wine_session_job=
  fi
  for fd in "${wine_session_holders[@]}"; do
    exec {fd}>&-
  done
  wine_session_holders=()
  if [ -n "$wine_session_starting" ]; then
    group=$(process_group)
    # It may not hold its prefix yet, where -k finds nothing: ended by its id.
    for pid in $(wine_session_ours "$wine_session_starting" "$group"); do
      kill -TERM "$pid" 2>/dev/null || true
      for ((i = 0; i < 100; i++)); do
        process_alive "$pid" || break
        sleep 0.1
      done
    done
    # The prefix's note of its session goes only where it names this run: a
    # server that ran there already is another run's, and so is its note.
    owner=$wine_session_starting/.session-group
    [ "$(cat "$owner" 2>/dev/null)" != "$group" ] || rm -f "$owner"
    wine_session_starting=
  fi
  # Each server is gone on return, so that a new session may start in its
  # prefix, and so is every process of its own that it had.
  for prefix in "${wine_session_servers[@]}"; do
    WINEPREFIX=$prefix "$WINESERVER" -k 2>/dev/null || true
    WINEPREFIX=$prefix "$WINESERVER" -w 2>/dev/null || true
    rm -f "$prefix/.session-group"
  done
  if [ ${#wine_session_servers[@]} -gt 0 ] && [ -n "$wine_session_mark" ]; then
    processes_end_marked "$wine_session_mark"
  fi
  wine_session_servers=()
  for lock in "${wine_session_locks[@]}"; do
    lock_release "$lock"
  done
  wine_session_locks=()
}
