# shellcheck shell=bash
# Sourced by the scripts that must not share something with another run at
# the same time: a build tree, a Wine prefix's session, an output folder. One
# run holds it; another waits for it, saying in one line whom it waits for.
#
# The lock is flock(1)'s on a descriptor of the script's own, which the
# kernel lets go when the last process that has it ends, however it ends. What
# a run starts inherits it, and ends with the run (scripts/contain); the
# servers that may outlive a script start without it (lock_without), and so
# do its Windows programs (wine_session_run): they may start Wine's desktop.
#
# A run hands the locks it holds to the commands it starts, through LOCKS_HELD
# in their environment: ./test's Wine session is there for its tests' ./run.
#
# Every lock is of a kind, and every command takes them in this order, first
# to last: a run that holds one waits only for those after it, so no two
# runs wait for each other. A command that starts another of ours holds, for
# it, whatever that one would take before the last it holds itself (bench/run
# holds ./run's Wine prefix).
#   test      build/test.lock: ./test's builds, logs and screens, all its run
#   matrix    OUT.lock: a matrix's output folder, all its run
#   root      ROOT.lock: a Debian root, while it is made (scripts/debian-root)
#   fixture   STATE.lock: a test fixture's screen and session (tests/session)
#   prefix    PREFIX.lock: a Wine prefix, while it is made or has a session
#   template  a Wine prefix template, while it is made
#   run       build/run.lock: ./run's program folder, trace and screen (a user's
#             program on no screen takes none: its trace folder is its own)
#   build     build/TARGET.lock: a build tree, for the build alone
# scripts/setup-qemu's lock on the machine's binfmt_misc entry comes after
# them all: taken under any of them, it waits for nothing of ours.
lock_order=(test matrix root fixture prefix template run build)
. "${BASH_SOURCE[0]%/*}/command.sh"

# What another run is told it waits for: this command, as it was started.
mapfile -d '' -t lock_argv </proc/$$/cmdline
lock_run="${lock_argv[*]}"
unset lock_argv
lock_run=${lock_run#bash }
[ ${#lock_run} -le 100 ] || lock_run="${lock_run:0:97}..."
declare -A lock_kinds=() lock_rank=()
for lock_kind in "${!lock_order[@]}"; do lock_rank[${lock_order[lock_kind]}]=$lock_kind; done

# lock_take KIND FILE THING: holds FILE, a lock of KIND (lock_order), until
# lock_release FILE or the end of this script, waiting first where another
# run holds it; THING says in words what is waited for. Returns at once where
# a run that started this one holds it, with lock_joined set, or where this
# script holds it, with lock_already set. Ends the script where it holds a
# lock that comes after KIND: waiting then could wait for ever.
declare -A lock_fds=()
lock_take() {
  local kind=$1 file=$2 thing=$3 token holder fd held
  [[ $file != */* ]] || [ -d "${file%/*}" ] || mkdir -p "${file%/*}"
  # shellcheck disable=SC2034  # for the caller
  lock_joined= lock_already=
  if [ -n "${lock_fds[$file]:-}" ]; then
    # shellcheck disable=SC2034  # for the caller
    lock_already=yes
    return 0
  fi
  if [ -z "${lock_rank[$kind]:-}" ]; then
    echo "${0##*/}: no kind of lock $kind (scripts/lock.sh: ${lock_order[*]})" >&2
    exit 1
  fi
  if lock_handed "$file"; then
    # shellcheck disable=SC2034  # for the caller
    lock_joined=yes
    return 0
  fi
  for held in "${!lock_kinds[@]}"; do
    if [ "${lock_rank[${lock_kinds[$held]}]}" -gt "${lock_rank[$kind]}" ]; then
      echo "${0##*/}: takes $file ($kind) while it holds $held (${lock_kinds[$held]}):" \
        "against the order of scripts/lock.sh (${lock_order[*]})" >&2
      exit 1
    fi
  done
  if ! exec {fd}<>"$file"; then
    echo "${0##*/}: cannot open the lock $file; is it another user's? ($(stat -c %U "$file" 2>/dev/null || echo unknown))" >&2
    exit 1
  fi
  if ! flock -n "$fd"; then
    { read -r _ && read -r holder; } <"$file" 2>/dev/null || true
    echo "${0##*/}: waiting for ${holder:-another run} to let go of $thing" >&2
    # In the foreground: a signal to this run's process group ends the wait too.
    flock "$fd"
  fi
  lock_fds[$file]=$fd
  lock_kinds[$file]=$kind
  read -r token </proc/sys/kernel/random/uuid
  # On a full disk even these two lines may not go in.
  if ! { printf '%s\n%s, since %(%T)T)\n' "$token" "$(lock_holder)" -1 >"$file"; } 2>/dev/null; then
    disk_full_said "$file" "taking the lock $file" ||
      echo "${0##*/}: cannot write the lock $file" >&2
    exit 1
  fi
  export LOCKS_HELD="${LOCKS_HELD:+$LOCKS_HELD }$token"
}

# lock_holder: this command as those who wait for it can see it, its process
# id outside the namespaces of ours it runs in ("CMD (process N"): where it
# runs for another command (ROUND_TRIP_OUTER, scripts/command.sh), by that one's.
lock_holder() {
  local outer=${ROUND_TRIP_OUTER:-}
  if [ -z "$outer" ]; then
    echo "$lock_run (process $$"
  elif [ -n "$command_outermost" ]; then
    echo "$lock_run (process ${outer%% *}"
  else
    echo "$lock_run (for ${outer#* }, process ${outer%% *}"
  fi
}

# lock_handed FILE: whether the command that started this one holds FILE
# and handed it on (LOCKS_HELD).
lock_handed() {
  local token
  token=
  { read -r token <"$1"; } 2>/dev/null || true
  [ -n "$token" ] && [[ " ${LOCKS_HELD:-} " == *" $token "* ]]
}

# lock_release FILE: lets FILE go before this script ends, also where what
# it started still has the descriptor.
lock_release() {
  local fd=${lock_fds[$1]:-}
  [ -n "$fd" ] || return 0
  : >"$1"  # its token no longer stands for a lock held
  flock -u "$fd"
  exec {fd}>&-
  unset "lock_fds[$1]" "lock_kinds[$1]"
}

# lock_close: closes this shell's descriptors above the standard three, for
# what it runs from now on (a subshell's own, where the script goes on).
lock_close() {
  local fd
  # No redirection of the loop's own: bash would keep the standard error
  # meanwhile on a descriptor above 2, which the loop would close.
  for fd in "/proc/$BASHPID/fd/"*; do
    fd=${fd##*/}
    [[ ! $fd =~ ^[0-9]+$ ]] || [ "$fd" -le 2 ] || eval "exec $fd>&-"
  done
}

# lock_without COMMAND...: runs COMMAND (execs it) without this script's
# descriptors above the standard three: a server that may outlive the script
# (Wine's, Xvfb) holds none of its locks.
lock_without() {
  lock_close
  exec "$@"
}
