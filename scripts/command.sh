# shellcheck shell=bash
# Sourced by the project's commands for what they all do alike: whether a
# process still runs, their process group, the traps that end them on a
# signal, a build under its lock (scripts/lock.sh's lock_take), and the X
# screens they know. Bash and /proc only (a Debian root's essentials have no ps).

# The tables of scripts/configurations.py, by its path as sourced from any folder.
command_tables=${BASH_SOURCE[0]%/*}/configurations.py
[[ ${BASH_SOURCE[0]} == */* ]] || command_tables=configurations.py
[[ $command_tables == /* ]] || command_tables=$PWD/$command_tables

# configurations_load: those tables as bash arrays, for the commands that
# need them (Python is not run for the others, nor inside a Debian root):
# screen_depths, the X screens' depths (scripts/x-screen); matrix_wines, "CODE
# RELEASE" each, the matrix's Wines oldest first, CODE host for this
# machine's; dlls, the DLLs a user may bring, dll_names those in words.
# shellcheck disable=SC2034  # read by the commands
screen_depths=() matrix_wines=() dlls=() dll_names=
configurations_load() {
  local tables
  tables=$(/usr/bin/python3 -S "$command_tables" shell) || exit 1
  eval "$tables"
}

# screen_depth_known DEPTH: whether DEPTH is one of screen_depths.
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
# standard output: for --help and -h. A {name} in it is filled in from the
# tables (scripts/configurations.py's FILLS).
command_help() {
  sed -n '2,/^[^#]/{/^#/!q;s/^# \{0,1\}//;p}' "$1" | /usr/bin/python3 -S "$command_tables" fill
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
command_pid= command_outermost=
command_contained() {
  [ -n "${ROUND_TRIP_CONTAINED:-}" ] && [ "${ROUND_TRIP_CONTAINED%% *}" = $$ ] || return 1
  # shellcheck disable=SC2034
  command_pid=${ROUND_TRIP_CONTAINED#* }
  unset ROUND_TRIP_CONTAINED
  # The command the user started, by the process id they can see: what runs
  # in its namespace, whose own ids are no one's outside, is named by it.
  if [ -z "${ROUND_TRIP_OUTER:-}" ]; then
    local argv line
    mapfile -d '' -t argv </proc/$$/cmdline
    line="${argv[*]}"
    line=${line#bash }
    [ ${#line} -le 100 ] || line="${line:0:97}..."
    export ROUND_TRIP_OUTER="$command_pid $line"
    # shellcheck disable=SC2034  # read by lock.sh
    command_outermost=yes
  fi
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
  command_check_writable
  [ -d build ] || return 0
  # What a run as root makes at the top of build/ (sudo ./run once) is enough to tell.
  foreign=$(find build -maxdepth 1 ! -user "$me" -print -quit 2>/dev/null) || true
  if [ -n "$foreign" ]; then
    echo "${0##*/}: build/ holds files of $(stat -c %U "$foreign")'s ($foreign, made by sudo?);" \
      "run \`sudo chown -R $(id -un) $PWD/build\` first" >&2
    exit 1
  fi
}

# command_check_writable: refuses, in one line, a checkout whose build/ this
# user cannot make or write in (another user's checkout, a read-only one or
# one on a read-only file system), saying what to do. Run in the checkout.
command_check_writable() {
  local dir=. what
  [ ! -e build ] || dir=build
  [ -w "$dir" ] && [ -x "$dir" ] && return 0
  what="$(realpath "$dir") is $(stat -L -c %U "$dir" 2>/dev/null || echo "another user")'s"
  if findmnt -rn -o OPTIONS -T "$dir" 2>/dev/null | tr , '\n' | grep -qx ro; then what="$(realpath "$dir") is on a read-only file system"; fi
  echo "${0##*/}: this checkout cannot be written by $(id -un) ($what): clone it where you can write" \
    "(git clone $PWD DIR), or have build/ be a link to a folder you can write in" >&2
  exit 1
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
# fails. Configures it first where it never was, where it is stale
# (build_tree_stale: said in one line), or always with --configure: a build
# configures again by itself only where the build files changed.
command_build() {
  local configure= target log status=0 stale
  [ "$1" != --configure ] || { configure=yes; shift; }
  target=$1 log=$2
  shift 2
  lock_take build "build/$target.lock" "the build in build/$target"
  if stale=$(build_tree_stale "build/$target"); then
    echo "${0##*/}: build/$target $stale; configuring it again" >&2
    # CMake's own state of the tree goes; its objects stay. A tree of Make's
    # (an earlier checkout's) loses them too: CMake keeps a tree's generator,
    # and these are Ninja's (CMakePresets.json), whose no-op build takes a
    # tenth of Make's.
    if [[ $stale == *generator* ]]; then
      rm -rf "build/$target/CMakeCache.txt" "build/$target/CMakeFiles"
    else
      rm -rf "build/$target/CMakeCache.txt" "build/$target"/CMakeFiles/[0-9]*
    fi
    configure=yes
  fi
  # A tree built whole takes 60 MB (the i686 one, its tests' programs and
  # all); one built, what a change rebuilds.
  if [ -f "build/$target/build.ninja" ]; then
    disk_needs 4096 "build/$target" "the build in build/$target"
  else
    disk_needs 131072 "build/$target" "the first build in build/$target"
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
  [ "$status" -eq 0 ] && return 0
  # A full disk said once, not by every compiler and linker that met it.
  disk_full_said "build/$target" "the build in build/$target" || cat "$log" >&2
  return "$status"
}

# The disk. A long step checks first that the file system it writes on has
# the room it needs (disk_needs), and one that failed says so where that file
# system is full (disk_full_said): a full disk is one line, not the errors of
# whatever wrote last.

# disk_free PATH: the kilobytes this user may still write on the file system
# of PATH, or of its nearest folder that is there.
disk_free() {
  local path=$1
  until [ -e "$path" ]; do path=$(dirname "$path"); done
  df -Pk "$path" 2>/dev/null | awk 'NR == 2 { print $4 }'
}

# disk_inodes PATH: how many more files the file system of PATH can hold
# (a file system of ext4's has a fixed number), or nothing where it has no limit.
disk_inodes() {
  local path=$1 free
  until [ -e "$path" ]; do path=$(dirname "$path"); done
  free=$(df -Pi "$path" 2>/dev/null | awk 'NR == 2 { print $4 }')
  [ "$free" = - ] || echo "$free"
}

# disk_size KB: a size in words, 1.3 GB, 280 MB or 8 KB.
disk_size() {
  if [ "$1" -ge 1048576 ]; then awk -v k="$1" 'BEGIN { printf "%.1f GB\n", k / 1048576 }'
  elif [ "$1" -ge 1024 ]; then echo "$(($1 / 1024)) MB"
  else echo "$1 KB"; fi
}

# disk_where PATH: PATH and the file system it is on, for the user to free.
disk_where() {
  local path=$1 mount
  until [ -e "$path" ]; do path=$(dirname "$path"); done
  mount=$(findmnt -rn -o TARGET -T "$path" 2>/dev/null | head -n 1) || true
  # findmnt -r writes a space in a path as \x20.
  mount=$(printf '%b' "$mount")
  echo "$(realpath -m "$1")${mount:+ (the file system on $mount)}"
}

# disk_needs KB PATH WHAT: ends the script, in one line, where the file
# system of PATH has less than KB free for WHAT.
disk_needs() {
  local free files
  free=$(disk_free "$2") files=$(disk_inodes "$2")
  if [ -n "$free" ] && [ "$free" -lt "$1" ]; then
    echo "${0##*/}: $3 needs about $(disk_size "$1") in $(disk_where "$2"), $(disk_size "$free") free;" \
      "free some space there and run again" >&2
    exit 1
  fi
  if [ -n "$files" ] && [ "$files" -lt 256 ]; then
    echo "${0##*/}: $3 needs room for more files in $(disk_where "$2"), which has room for $files;" \
      "free some space there and run again" >&2
    exit 1
  fi
}

# disk_full_said PATH WHAT: where the file system of PATH is all but full
# (under 16 MB free), says in one line that WHAT failed for it; fails where
# it is not. Called once a step has failed, before its half-made files go.
disk_full_said() {
  local free files left
  free=$(disk_free "$1") files=$(disk_inodes "$1")
  if [ -n "$free" ] && [ "$free" -lt 16384 ]; then
    left="$(disk_size "$free") free"
  elif [ -n "$files" ] && [ "$files" -lt 256 ]; then
    left="room for $files more files"
  else
    return 1
  fi
  echo "${0##*/}: no space left on device: $2 failed, $(disk_where "$1") has $left;" \
    "free some space there and run again" >&2
}

# The build trees. A tree whose configure did not finish, or made in another
# folder (a checkout moved, renamed or copied: CMake keeps its paths), is
# configured again, keeping its objects; what build/ holds besides stays.

# build_tree_stale DIR: why the CMake tree DIR cannot be built as it is, in
# words; fails where it can, or where it was never configured.
build_tree_stale() {
  local cache=$1/CMakeCache.txt made home
  [ -f "$cache" ] || return 1
  made=$(sed -n 's/^CMAKE_CACHEFILE_DIR:INTERNAL=//p' "$cache")
  home=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$cache")
  if [ -z "$made" ] || [ ! "$made/CMakeCache.txt" -ef "$cache" ]; then
    echo "was made in ${made:-another folder}"
  elif [ ! "$home/CMakeLists.txt" -ef CMakeLists.txt ]; then
    echo "was made for the sources in $home"
  elif ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$cache"; then
    echo "was made with another generator than Ninja"
  elif [ ! -f "$1/build.ninja" ]; then
    # CMake writes build.ninja last.
    echo "was not configured to the end"
  else
    return 1
  fi
}
