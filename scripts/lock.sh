# shellcheck shell=bash
# Sourced by the scripts that must not share something with another run at
# the same time: a build tree, a Wine prefix's session, an output folder. One
# run holds it; another waits for it, saying in one line whom it waits for.
#
# The lock is flock(1)'s, held by a helper process rather than by the script:
# the servers a run starts (Wine's, Xvfb) would inherit the script's
# descriptor, and keep the lock after the script was killed. The helper ends
# with the script however it ends, SIGKILL included, and the kernel frees the
# lock then.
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
#   fixture   STATE.lock: a test fixture's screen and session (tests/session)
#   prefix    PREFIX.lock: a Wine prefix, while it is made or has a session
#   template  a Wine prefix template, while it is made
#   run       build/run.lock: ./run's program folder, trace and screen
#   build     build/TARGET.lock: a build tree, for the build alone
# scripts/setup-qemu's lock on the machine's binfmt_misc entry comes after
# them all: taken under any of them, it waits for nothing of ours.
lock_order=(test matrix fixture prefix template run build)
. "$(dirname "${BASH_SOURCE[0]}")/command.sh"

# What another run is told it waits for: this command, as it was started.
lock_run=$(tr '\0' ' ' </proc/$$/cmdline)
lock_run=${lock_run#bash }
lock_run=${lock_run% }
[ ${#lock_run} -le 100 ] || lock_run="${lock_run:0:97}..."
declare -A lock_helpers=() lock_kinds=() lock_rank=()
for lock_kind in "${!lock_order[@]}"; do lock_rank[${lock_order[lock_kind]}]=$lock_kind; done

# lock_take KIND FILE THING: holds FILE, a lock of KIND (lock_order), until
# lock_release FILE or the end of this script, waiting first where another
# run holds it; THING says in words what is waited for. Returns at once where
# a run that started this one holds it, with lock_joined set, or where this
# script holds it, with lock_already set. Ends the script where it holds a
# lock that comes after KIND: waiting then could wait for ever.
lock_take() {
  local kind=$1 file=$2 thing=$3 token holder fd held
  mkdir -p "$(dirname "$file")"
  # shellcheck disable=SC2034  # for the caller
  lock_joined= lock_already=
  if [ -n "${lock_helpers[$file]:-}" ]; then
    # shellcheck disable=SC2034  # for the caller
    lock_already=yes
    return 0
  fi
  if [ -z "${lock_rank[$kind]:-}" ]; then
    echo "${0##*/}: no kind of lock $kind (scripts/lock.sh: ${lock_order[*]})" >&2
    exit 1
  fi
  token=$(sed -n 1p "$file" 2>/dev/null) || true
  if [ -n "$token" ] && [[ " ${LOCKS_HELD:-} " == *" $token "* ]]; then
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
  exec {fd}<> <(:)  # a pipe for the helper's answer: no file to remove
  # The helper keeps none of this script's descriptors but the one it answers on.
  lock_helper "$file" "$fd" </dev/null >/dev/null 2>&1 &
  lock_helpers[$file]=$!
  lock_kinds[$file]=$kind
  if ! read -r -t 0.5 -u "$fd"; then
    holder=$(sed -n 2p "$file" 2>/dev/null) || true
    echo "${0##*/}: waiting for ${holder:-another run} to let go of $thing" >&2
    read -r -u "$fd"
  fi
  exec {fd}<&-
  token=$(cat /proc/sys/kernel/random/uuid)
  printf '%s\n%s\n' "$token" "$lock_run (process $$, since $(date +%T))" >"$file"
  export LOCKS_HELD="${LOCKS_HELD:+$LOCKS_HELD }$token"
}

lock_helper() {  # FILE FD: in a subshell of its own
  local fd
  for fd in "/proc/$BASHPID/fd/"*; do
    fd=${fd##*/}
    [ "$fd" -le 2 ] || [ "$fd" = "$2" ] || eval "exec $fd>&-"
  done 2>/dev/null
  # flock keeps the lock's descriptor to itself (-o): its command answers
  # once the lock is taken and lives as long as this script. A script that has
  # ended but that its parent has not reaped yet (a zombie) has ended too:
  # tail --pid would wait for the reaping, which may wait for the lock.
  # Deaf to Ctrl-C and a hangup, which reach the whole process group: the lock
  # stays held until the script has cleaned up and lets it go.
  trap '' INT QUIT HUP
  # shellcheck disable=SC2016  # expanded by the helper's bash
  exec flock -o "$1" bash -c "$(declare -f process_alive process_wait)"'
    echo taken >&3; exec 3>&-
    process_wait "$1" 0.2' lock "$$" 3>&"$2"
}

# lock_release FILE: lets FILE go before this script ends.
lock_release() {
  local helper=${lock_helpers[$1]:-}
  [ -n "$helper" ] || return 0
  : >"$1"  # its token no longer stands for a lock held
  # flock and its command both end. Not by pkill: a Debian root's essentials
  # have none, and a release that waits for a helper still running never ends.
  local child
  for child in $(<"/proc/$helper/task/$helper/children"); do kill -TERM "$child" 2>/dev/null || true; done 2>/dev/null
  kill -TERM "$helper" 2>/dev/null || true
  wait "$helper" 2>/dev/null || true
  unset "lock_helpers[$1]" "lock_kinds[$1]"
}
