# shellcheck shell=bash
# Sourced first thing, before any cd, by every script that starts Wine
# (./run, ./test, bench/run and the scripts here they call): runs the script
# again, with its arguments, with the kernel's address randomization off
# (setarch -R); every process it starts inherits that, every Wine process
# among them. Where it is off already, as in a script called by another one,
# nothing happens.
#
# Why: Debian's Wine has no preloader (the part of Wine that keeps Windows'
# fixed addresses free before anything else is mapped), and its 64-bit loader
# is a fixed-address program at 0x7d000000. The kernel puts such a program's
# heap anywhere in the 1 GiB above it. About once in 7700 starts the heap
# covers the shared user data page at 0x7ffe0000, and the loader exits with
# status 1 before the program's first instruction, silent under
# WINEDEBUG=-all ("failed to map the shared user data" otherwise). Without
# randomization the heap starts right after the loader, 48 MB below that page.
# Nothing else changes: exit statuses and output pass through as they are.
# Where the system forbids it (some container sandboxes do), the script goes
# on as it is, and says so.
if (( (0x$(</proc/self/personality) & 0x0040000) == 0 )); then  # ADDR_NO_RANDOMIZE
  if setarch -R true 2>/dev/null; then
    exec setarch -R "$0" "$@"
  fi
  echo "${0##*/}: cannot turn the kernel's address randomization off (setarch -R);" \
    "Wine's 64-bit loader may now and then fail to start" >&2
fi
