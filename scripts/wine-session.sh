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
# program, and the next program starts a new one. So a program of our own
# starts them all, with nothing of ours to inherit, and a second one holds the
# desktop open until the session ends.

# wine_session_start PREFIX: uses the Wine prefix PREFIX (made by
# scripts/wine-prefix) with debug channels off, starts a persistent server
# there unless one runs already, and starts the services and the desktop.
wine_session_start() {
  WINEPREFIX=$(realpath -m "$1")
  export WINEPREFIX WINEDEBUG=-all
  wine_session_server=
  # -p fails where a server runs in this prefix already: someone else's, left alone at the end.
  if wineserver -p </dev/null >/dev/null 2>&1; then
    wine_session_server=$WINEPREFIX
  fi
  # The desktop's holder: a command prompt waiting for input that never comes,
  # until wine_session_end closes its input. The 64-bit loader needs no qemu.
  local fifo
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  /usr/lib/wine/wine64 cmd.exe <"$fifo" >/dev/null 2>&1 &
  exec {wine_session_holder}>"$fifo"
  rm "$fifo"
  # Returns once the services run.
  /usr/lib/wine/wine64 cmd.exe /c exit </dev/null >/dev/null 2>&1 {wine_session_holder}>&- || true
}

# wine_session_end: lets the desktop go, and stops the server if
# wine_session_start started it.
wine_session_end() {
  if [ -n "${wine_session_holder:-}" ]; then
    exec {wine_session_holder}>&-
    wine_session_holder=
  fi
  if [ -n "${wine_session_server:-}" ]; then
    WINEPREFIX=$wine_session_server wineserver -k 2>/dev/null || true
    wine_session_server=
  fi
}
