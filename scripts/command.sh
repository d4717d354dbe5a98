# shellcheck shell=bash
# Sourced by the project's commands for what they all do alike: whether a
# process still runs, their process group, the traps that end them on a
# signal, a build under its lock (scripts/lock.sh's lock_take), and the X
# screens they know. Bash and /proc only (a Debian root's essentials have no ps).

# The depths of the X screens a program can run on (scripts/x-screen).
screen_depths=(8 15 16 24)

# screen_depth_known DEPTH: whether DEPTH is one of them.
screen_depth_known() { [[ " ${screen_depths[*]} " == *" $1 "* ]]; }

# process_alive PID: whether that process runs. A killed process stays a
# zombie until its parent reaps it, which counts for `kill -0` but runs nothing.
process_alive() {
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null && [[ ${stat##*) } != Z* ]]
}

# process_wait PID TICK [COMMAND...]: returns once that process has ended,
# or COMMAND, run every TICK seconds meanwhile, has failed. It waits in read
# on a pipe it holds both ends of, where nothing ever comes, rather than
# starting a sleep each tick; a pipe, not a FIFO, leaves no file behind however
# it ends. It runs no $(...), whose reading bash's traps now and then fail
# (command_traps).
process_wait() {
  local pid=$1 tick=$2 fd=
  shift 2
  { exec {fd}<> <(:); } 2>/dev/null || fd=
  while process_alive "$pid"; do
    if [ -n "$fd" ]; then read -r -t "$tick" -u "$fd" || true; else sleep "$tick"; fi
    [ $# -eq 0 ] || "$@" || break
  done
  [ -z "$fd" ] || exec {fd}<&-
}

# process_group: the process group of this shell, the run's. A run notes it
# beside the screen or Wine session it leaves running, and a later run tells
# from it whether that run is gone.
process_group() { sed 's/.*) //' /proc/$$/stat | cut -d ' ' -f 3; }

# process_group_alive PGID: whether a process of that group still runs.
process_group_alive() {
  local stat line state pgrp
  for stat in /proc/[0-9]*/stat; do
    { read -r line <"$stat"; } 2>/dev/null || continue
    read -r state _ pgrp _ <<<"${line##*) }"
    [ "$pgrp" = "$1" ] && [ "$state" != Z ] && return 0
  done
  return 1
}

# command_traps CLEANUP: the function CLEANUP runs however this script ends,
# deaf to signals (one would cut it short); a signal ends the script at once
# with the shell's status for it.
command_traps() {
  command_cleanup=$1
  trap command_exit EXIT
  trap 'command_signalled 130' INT USR1
  trap 'command_signalled 143' TERM
  trap 'command_signalled 129' HUP
  command_relay_interrupt </dev/null >/dev/null 2>&1 &
  command_relay=$!
}

# A signal that comes once the script is ending does nothing more.
command_exiting=
command_signalled() { [ -n "$command_exiting" ] || exit "$1"; }

# command_deaf: signals no longer end this script.
command_deaf() { trap '' INT TERM HUP USR1; }

command_relay=
command_exit() {
  local interrupted=
  # A child forked a moment before (the relay, a lock's helper) can run the
  # traps it was born with: the cleanup is this script's own.
  [ "$BASHPID" = $$ ] || return 0
  command_exiting=yes
  command_deaf
  command_relay_stop || interrupted=yes
  command_build_stop
  "$command_cleanup"
  # Ctrl-C came, though the script went on as if it had not.
  [ -z "$interrupted" ] || exit 130
}

# Bash now and then fails a trap's action that comes while a $(...) is read:
# its text does not parse ("unexpected EOF while looking for matching `)'"),
# and the script goes on, with SIGINT blocked for good where it was Ctrl-C.
# The relay runs no $(...), hears Ctrl-C too, and passes it on as SIGUSR1,
# again every half second, until the script ends.
command_relay_interrupt() {  # in the background, for as long as the script runs
  local heard= stop=
  trap 'heard=yes' INT
  # Not an exit here: a Ctrl-C that came a moment before may have its trap
  # still to run, as the script ends at once on it.
  trap 'stop=yes' TERM
  process_wait $$ 0.5 command_relay_pass
  [ -z "$heard" ] || exit 130
}
# command_relay_pass: the relay's tick, reading its locals heard and stop;
# fails once the relay is told to stop, which ends its wait.
command_relay_pass() {
  [ -z "$stop" ] || return 1
  [ -z "$heard" ] || kill -USR1 $$ 2>/dev/null || true
}

# command_relay_stop: ends the relay; fails where it heard Ctrl-C. Not by
# `wait` alone: a relay that missed its signal would be waited for ever.
command_relay_stop() {
  local i status=0
  [ -n "$command_relay" ] || return 0
  kill -TERM "$command_relay" 2>/dev/null || true
  for ((i = 0; i < 40; i++)); do
    process_alive "$command_relay" || break
    sleep 0.05
  done
  kill -KILL "$command_relay" 2>/dev/null || true
  wait "$command_relay" 2>/dev/null || status=$?
  [ "$status" -ne 130 ]
}

# processes_marked ENTRY: the live processes whose environment holds ENTRY
# (NAME=VALUE), one id a line. A mark in the environment reaches every
# process started below, forks that have not yet run their program too.
processes_marked() { { grep -lzxF "$1" /proc/[0-9]*/environ 2>/dev/null || true; } | cut -d / -f 3; }

# processes_end_marked ENTRY: ends them, by SIGKILL those still there after
# 2 s, and waits until none is left. Not by `wait`, which in a trap that cut
# short a wait for one of them may wait for ever.
processes_end_marked() {
  local left i
  left=$(processes_marked "$1")
  # shellcheck disable=SC2086  # one process id a word
  [ -z "$left" ] || kill -TERM $left 2>/dev/null || true
  for ((i = 0; i < 20; i++)); do
    left=$(processes_marked "$1")
    [ -n "$left" ] || return 0
    sleep 0.1
  done
  while [ -n "$left" ]; do
    # shellcheck disable=SC2086
    kill -KILL $left 2>/dev/null || true
    sleep 0.1
    left=$(processes_marked "$1")
  done
}

# command_build_stop: ends what a build that a signal cut short left running.
command_build_token=
command_build_stop() {
  [ -z "$command_build_token" ] || processes_end_marked "COMMAND_BUILD=$command_build_token"
}

# command_build [--configure] TARGET LOG [ARG...]: builds build/TARGET
# (cmake --build with ARGs) under its lock, its output in LOG, shown where it
# fails. Configures it first where it never was, or always with --configure:
# a build configures again by itself only where the build files changed.
command_build() {
  local configure= target log status=0
  [ "$1" != --configure ] || { configure=yes; shift; }
  target=$1 log=$2
  shift 2
  lock_take build "build/$target.lock" "the build in build/$target"
  # In the background, each of its processes marked: a signal is heard at
  # once, and the end of the command ends them all, the build tool's forks too.
  command_build_token=$(cat /proc/sys/kernel/random/uuid)
  (
    export COMMAND_BUILD=$command_build_token
    { [ -z "$configure" ] && [ -f "build/$target/CMakeCache.txt" ] || cmake --preset "$target"; } &&
      cmake --build --preset "$target" "$@"
  ) >"$log" 2>&1 &
  wait $! || status=$?
  command_build_token=
  lock_release "build/$target.lock"
  [ "$status" -eq 0 ] || { cat "$log" >&2; return "$status"; }
}
