# shellcheck shell=bash
# Sourced by the scripts that start Wine: which Wine. WINE (the launcher),
# WINE64 (the loader a 64-bit program runs in) and WINESERVER name it; unset,
# they are this machine's (or, inside a Debian root, that root's). Wine itself
# reads WINESERVER too, so the server always belongs to the loader. A user's
# own Wine is one more set of the three (scripts/matrix --wine).
: "${WINE:=wine}"
: "${WINESERVER:=wineserver}"
if [ -z "${WINE64:-}" ]; then
  # Debian keeps the 64-bit loader out of PATH; `wine` would first start the
  # 32-bit one to hand the program on, which is slow where 32-bit code runs
  # under qemu. A Wine without a loader of its own for 64 bits takes both.
  if [ "$WINE" = wine ] && [ -x /usr/lib/wine/wine64 ]; then WINE64=/usr/lib/wine/wine64; else WINE64=$WINE; fi
fi
export WINE WINE64 WINESERVER

# one_cpu: taskset's words for one CPU (none where there is no taskset), for
# a Wine server and the programs that talk to it while they are busy with
# each other: a prefix's making, a session's start, a test program's cases.
# Each request to the server hands the CPU over and back, thousands of them
# then, and between two CPUs each wakes the other, which in a virtual machine
# costs more than the request. Here a prefix's making took 10.9 s of CPU on
# two CPUs and 2.5 to 3.8 s on one, a session's start and end 0.9 s and 0.45 s.
# The CPU is the one of this shell's that the fewest Wine servers are held
# to now, the one it runs on where that is as good: servers side by side
# (a suite's sessions) go to CPUs of their own.
one_cpu() {
  command -v taskset >/dev/null || return 0
  local stat fields now allowed part cpu best pid
  local -A servers=()
  read -r stat <"/proc/$BASHPID/stat"
  read -r -a fields <<<"${stat##*) }"
  now=${fields[36]}
  allowed=$(cpus_allowed "$BASHPID")
  for pid in $(wine_servers); do
    cpu=$(cpus_allowed "$pid") && servers[$cpu]=$((${servers[$cpu]:-0} + 1))
  done
  best=$now
  for part in ${allowed//,/ }; do
    for ((cpu = ${part%-*}; cpu <= ${part#*-}; cpu++)); do
      ((${servers[$cpu]:-0} >= ${servers[$best]:-0})) || best=$cpu
    done
  done
  echo "taskset -c $best"
}

# wine_servers: the process ids of the Wine servers that this run can see.
wine_servers() {
  local comm name pid
  for comm in /proc/[0-9]*/comm; do
    { read -r name <"$comm"; } 2>/dev/null || continue
    [[ $name == wineserver* ]] || continue
    pid=${comm#/proc/}
    echo "${pid%/comm}"
  done
}

# cpus_allowed PID: the CPUs the process may run on, as a list ("0-3,6").
cpus_allowed() {
  local line
  while IFS= read -r line; do
    [[ $line != Cpus_allowed_list:* ]] || { echo "${line##*[[:space:]]}"; return 0; }
  done 2>/dev/null <"/proc/$1/status"
  return 1
}

# windows_path PATH: the absolute PATH as Windows programs see it, through
# the Z: drive that every prefix maps to the root (what `winepath -w` says,
# without starting Wine for it).
windows_path() {
  local path
  path=$(realpath -m "$1")
  echo "Z:${path//\//\\}"
}

# library_name DLL: the name of the DLL a file brought stands for, its file
# name in lower case.
library_name() {
  local name=${1##*/}
  echo "${name,,}"
}

# library_place DLL DIR: a copy of a DLL the user brought, in DIR under the
# name it stands for (lower case), and prints the copy's path. A DLL built in
# a Wine source tree carries Wine's mark of its own built-in DLLs ("Wine
# builtin DLL" after the DOS header), and Wine then loads its own build in its
# place without a word; the copy's mark is cleared, so that Wine loads it as
# any DLL.
library_place() {
  local copy
  copy=$2/$(library_name "$1")
  cp "$1" "$copy"
  chmod u+w "$copy"
  if [ "$(dd if="$copy" bs=1 skip=64 count=16 2>/dev/null | tr -d '\0')" = "Wine builtin DLL" ]; then
    head -c 16 /dev/zero | dd of="$copy" bs=1 seek=64 conv=notrunc 2>/dev/null
  fi
  echo "$copy"
}

# library_overrides DLL...: the WINEDLLOVERRIDES entry that loads each DLL
# brought from beside the program alone: native only, so that Wine never
# falls back on its own where the user's does not load. Entries are joined
# with ';' (a ',' joins the names of one entry, or its load orders).
library_overrides() {
  local dll name names=()
  for dll in "$@"; do
    name=$(library_name "$dll")
    names+=("${name%.dll}")
  done
  (IFS=,; echo "${names[*]}=n")
}

# libraries_check PROBE LOADER DIR OVERRIDES OUT DLL...: loads each DLL
# alone, by its path, from DIR with WINEDLLOVERRIDES=OVERRIDES, as a program
# in DIR would meet it, through PROBE (trace/check_loads.cpp, of LOADER's
# target): its lines go to OUT-loads.txt, Wine's own to OUT-loads-error.txt.
# Fails, with the probe's status, where one did not load; OUT-not-loaded then
# has the lines that say which, by the DLL's name (the path is the copy's).
libraries_check() {
  local probe=$1 loader=$2 dir=$3 overrides=$4 out=$5 dll paths=() status=0
  shift 5
  for dll in "$@"; do paths+=("$(windows_path "$dll")"); done
  (cd "$dir" && WINEDLLOVERRIDES=$overrides exec "$loader" "$probe" "${paths[@]}" \
     >"$out-loads.txt" 2>"$out-loads-error.txt") || status=$?
  [ "$status" -ne 0 ] || return 0
  tr -d '\r' <"$out-loads.txt" | { grep -v '^loaded ' || true; } |
    sed -E 's/^not loaded .*\\([^\\]+): /\1 does not load: /; s/^replaced .*\\([^\\]+): /\1 is not what Wine loads: /' \
    >"$out-not-loaded"
  return "$status"
}
