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
