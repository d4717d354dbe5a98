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

# windows_path PATH: the absolute PATH as Windows programs see it, through
# the Z: drive that every prefix maps to the root (what `winepath -w` says,
# without starting Wine for it).
windows_path() {
  local path
  path=$(realpath -m "$1")
  echo "Z:${path//\//\\}"
}

# library_place DLL DIR: a copy of a DLL the user brought, in DIR under the
# name it stands for (lower case), and prints the copy's path. A DLL built in
# a Wine source tree carries Wine's mark of its own built-in DLLs ("Wine
# builtin DLL" after the DOS header), and Wine then loads its own build in its
# place without a word; the copy's mark is cleared, so that Wine loads it as
# any DLL.
library_place() {
  local name=${1##*/} copy
  name=${name,,}
  copy=$2/$name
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
    name=${dll##*/}
    name=${name,,}
    names+=("${name%.dll}")
  done
  (IFS=,; echo "${names[*]}=n")
}

# libraries_not_loaded LOADS: the lines of trace/check_loads.cpp's output in
# file LOADS that say a DLL did not load, by the DLL's name (the path is the
# copy's); nothing where all loaded.
libraries_not_loaded() {
  tr -d '\r' <"$1" | { grep -v '^loaded ' || true; } |
    sed -E 's/^not loaded .*\\([^\\]+): /\1 does not load: /; s/^replaced .*\\([^\\]+): /\1 is not what Wine loads: /'
}
