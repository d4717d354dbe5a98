# Sourced by the scripts that leave a screen or a Wine session running for
# the length of a run: they note the run's process group beside it, and a
# later run tells from it whether that run is gone. Bash and /proc only (a
# Debian root's essentials have no ps).

# process_group: the process group of this shell, the run's.
process_group() { sed 's/.*) //' /proc/$$/stat | cut -d ' ' -f 3; }

# process_group_alive PGID: whether a process of that group still runs. A
# killed process stays a zombie until its new parent reaps it, which counts
# for `kill -0` but runs nothing.
process_group_alive() {
  local stat line state pgrp
  for stat in /proc/[0-9]*/stat; do
    { read -r line <"$stat"; } 2>/dev/null || continue
    read -r state _ pgrp _ <<<"${line##*) }"
    [ "$pgrp" = "$1" ] && [ "$state" != Z ] && return 0
  done
  return 1
}
