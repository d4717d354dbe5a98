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

# process_group_alive GROUP: whether a process of that process group runs
# (zombies aside, as above).
process_group_alive() {
  local stat
  for stat in /proc/[0-9]*/stat; do
    { read -r stat <"$stat"; } 2>/dev/null || continue
    # After "PID (COMMAND) ": its state, its parent, its group.
    [[ ${stat##*) } =~ ^([A-Za-z])\ [0-9]+\ ([0-9]+)\  ]] || continue
    [ "${BASH_REMATCH[2]}" != "$1" ] || [ "${BASH_REMATCH[1]}" = Z ] || return 0
  done
  return 1
}

# process_wait PID TICK [COMMAND...]: returns once that process has ended,
# or COMMAND, run every TICK seconds meanwhile, has failed. It waits in read
# on a pipe it holds both ends of, where nothing ever comes, rather than
# starting a sleep each tick; a pipe, not a FIFO, leaves no file behind.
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

# command_once OPTION: refuses, through the caller's own refuse, an option
# given a second time, which would quietly win over the first.
command_given=' '
command_once() {
  [[ $command_given != *" $1 "* ]] || refuse "$1 is given twice; give it once"
  command_given+="$1 "
}

# command_help SCRIPT: what SCRIPT takes, as its header comment says it, on
# standard output: for --help and -h.
command_help() {
  sed -n '2,/^[^#]/{/^#/!q;s/^# \{0,1\}//;p}' "$1"
}

# command_from_here PATH: a path the user gave, absolute, as from where they
# stand: $here, which a command notes before it goes to the checkout.
# shellcheck disable=SC2154  # here is the command's own
command_from_here() {
  case $1 in
    /*) echo "$1" ;;
    *) echo "$here/$1" ;;
  esac
}

# command_contained: whether scripts/contain started this very script, in a
# PID namespace of its own; the mark is for it alone, not for what it starts.
# command_pid is then the process id that those outside see for it.
# shellcheck disable=SC2034  # read by lock.sh and wine-session.sh
command_pid=
command_contained() {
  [ -n "${ROUND_TRIP_CONTAINED:-}" ] && [ "${ROUND_TRIP_CONTAINED%% *}" = $$ ] || return 1
  # shellcheck disable=SC2034
  command_pid=${ROUND_TRIP_CONTAINED#* }
  unset ROUND_TRIP_CONTAINED
}

# command_contain DIR SCRIPT [ARG...]: runs SCRIPT again with its arguments,
# from DIR, where the user started it, through scripts/contain: whatever it
# starts ends with it, killed outright too. Called once a command has
# checked its arguments and set up.
command_contain() {
  # The path as the user reached it, links and all: the sandboxes bind it so.
  local dir=$1 script=$2 contain
  [[ $script == /* ]] || script=$PWD/$script
  contain=$(realpath "${BASH_SOURCE[0]%/*}/contain")
  shift 2
  cd "$dir" || exit 1
  # Started with the signals it passes on blocked, as it keeps them: one that
  # comes while Python starts waits for it, rather than failing its start.
  exec env --block-signal=INT,TERM,HUP /usr/bin/python3 -S "$contain" "$script" "$@"
}

# command_check_owner: refuses, in one line, root in a checkout of another
# user's (what it made in build/ would be root's, and the user's next run
# would fail on it), and a user whose build/ holds another's files already,
# saying what to run. Run in the checkout.
command_check_owner() {
  local me owner foreign
  me=$EUID
  owner=$(stat -c %u .)
  if [ "$me" -eq 0 ] && [ "$owner" -ne 0 ]; then
    owner=$(stat -c %U .)
    echo "${0##*/}: this checkout is $owner's; run it as $owner, not as root (sudo): what it made in build/ would be root's" >&2
    exit 1
  fi
  [ -d build ] || return 0
  # What a run as root makes at the top of build/ (sudo ./run once) is enough to tell.
  foreign=$(find build -maxdepth 1 ! -user "$me" -print -quit 2>/dev/null) || true
  if [ -n "$foreign" ]; then
    echo "${0##*/}: build/ holds files of $(stat -c %U "$foreign")'s ($foreign, made by sudo?);" \
      "run \`sudo chown -R $(id -un) $PWD/build\` first" >&2
    exit 1
  fi
}

# command_check_tmpdir: a TMPDIR that cannot be used stops the command here,
# in one line, before it writes anything anywhere.
command_check_tmpdir() {
  local dir=${TMPDIR:-/tmp}
  if [ ! -d "$dir" ] || [ ! -w "$dir" ] || [ ! -x "$dir" ]; then
    echo "${0##*/}: TMPDIR=$dir is not a folder this user can write in; set TMPDIR to one, or unset it for /tmp" >&2
    exit 1
  fi
}

# command_traps CLEANUP: the function CLEANUP runs however this script ends,
# deaf to signals (one would cut it short); a signal ends the script at once
# with the shell's status for it. Where bash fails a trap (it now and then
# does while a $(...) is read), scripts/contain ends the command after its
# grace, and the kernel what it started.
command_traps() {
  command_cleanup=$1
  trap command_exit EXIT
  trap 'command_signalled 130' INT
  trap 'command_signalled 143' TERM
  trap 'command_signalled 129' HUP
}

# A signal that comes once the script is ending does nothing more. Noted
# before the exit: one whose trap ran `exit` inside the EXIT trap would end
# the script there, its cleanup undone (Ctrl-C reaches a script and its
# parent at once, and the parent's cleanup sends it SIGTERM).
command_exiting=
command_signalled() {
  [ -z "$command_exiting" ] || return 0
  command_exiting=yes
  exit "$1"
}

# command_deaf: signals no longer end this script.
command_deaf() { trap '' INT TERM HUP; }

command_exit() {
  command_exiting=yes
  command_deaf
  # A child forked a moment before can run the traps it was born with: the
  # cleanup is this script's own.
  [ "$BASHPID" = $$ ] || return 0
  command_build_stop
  "$command_cleanup"
}

# command_job_started NOTED BEFORE: sets command_job to the background job a
# trap is to end: NOTED, its process id as the script noted it; or, where the
# trap ran between the job's fork and that note (BEFORE, set meanwhile: the
# shell's newest job then, "none" for none), the newest job, if it is a new
# one; or nothing.
command_job=
command_job_started() {
  command_job=$1
  if [ -z "$command_job" ] && [ -n "$2" ] && [ "${!:-none}" != "$2" ]; then command_job=$!; fi
}

# command_build_stop: ends a build that a signal cut short, its process group
# whole, and returns once it is gone (after 2 s by SIGKILL). A process that
# the build forked as the SIGTERM came may miss it: bash holds SIGTERM back
# while it forks, and the child starts with none pending.
# command_build_before: the shell's newest job ("none" for none) while a
# build is being started, empty otherwise.
command_build_job= command_build_before=
command_build_stop() {
  local i group
  command_job_started "$command_build_job" "$command_build_before"
  group=$command_job
  [ -n "$group" ] || return 0
  kill -TERM -- "-$group" 2>/dev/null || true
  # The kernel's answer, zombies and all: a look through /proc could miss a
  # child forked after it listed the processes by one that then ended.
  for ((i = 0; i < 20; i++)); do
    kill -0 -- "-$group" 2>/dev/null || return 0
    sleep 0.1
  done
  # None forks any more.
  kill -KILL -- "-$group" 2>/dev/null || true
  while process_group_alive "$group"; do sleep 0.1; done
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
  # A tree that an earlier checkout made with Make: CMake keeps a tree's
  # generator, and these are Ninja's (CMakePresets.json), whose no-op build
  # takes a tenth of Make's. Its cache and objects go, and it is made again.
  if [ -f "build/$target/CMakeCache.txt" ] &&
     ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "build/$target/CMakeCache.txt"; then
    echo "${0##*/}: making build/$target again, with Ninja" >&2
    rm -rf "build/$target/CMakeCache.txt" "build/$target/CMakeFiles"
  fi
  # In the background, a process group of its own: a signal is heard at once,
  # and the end of the command ends the build tool and its forks.
  command_build_before=${!:-none}
  set -m
  {
    { [ -z "$configure" ] && [ -f "build/$target/CMakeCache.txt" ] || cmake --preset "$target"; } &&
      cmake --build --preset "$target" "$@"
  } >"$log" 2>&1 &
  command_build_job=$! command_build_before=
  set +m
  wait "$command_build_job" || status=$?
  command_build_job=
  lock_release "build/$target.lock"
  [ "$status" -eq 0 ] || { cat "$log" >&2; return "$status"; }
}
