# shellcheck shell=bash
# Sourced by scripts/setup and scripts/setup-qemu: the binfmt_misc entry that
# runs 32-bit x86 programs through qemu-user, and whether it can stay as it is.
# Registering anew removes the entry first, and a 32-bit program that starts in
# that moment, another run's, cannot start at all: so only where it must.

# Registering takes the lock: two runs that both found the entry stale would
# each remove the other's new one. The tests give a folder of their own.
# shellcheck disable=SC2034  # the lock is scripts/setup-qemu's
if [ -n "${QEMU_BINFMT_DIR:-}" ]; then
  qemu_binfmt_dir=$QEMU_BINFMT_DIR qemu_binfmt_lock=$QEMU_BINFMT_DIR/lock
else
  qemu_binfmt_dir=/proc/sys/fs/binfmt_misc qemu_binfmt_lock=/run/lock/round_trip-qemu-binfmt
fi
qemu_binfmt_magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
qemu_binfmt_mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

# qemu_binfmt_major: the major version of the qemu-i386 on PATH, empty where there is none.
qemu_binfmt_major() { qemu-i386 --version 2>/dev/null | sed -n 's/^qemu-i386 version \([0-9]*\).*/\1/p'; }

# qemu_binfmt_held: the device and inode of the file that runs 32-bit programs
# now, empty where none starts. A program started through binfmt_misc has its
# interpreter as its exe; registered with F, that is the file the kernel opened
# then, even where a later install replaced it. The probe is a 126-byte ELF
# that writes a line, waits for its input to end, and exits 7.
qemu_binfmt_held() (
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
  probe=$dir/probe
  printf '\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00\x01\x00\x00\x00\x54\x80\x04\x08'\
'\x34\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x34\x00\x20\x00\x01\x00\x00\x00\x00\x00\x00\x00'\
'\x01\x00\x00\x00\x00\x00\x00\x00\x00\x80\x04\x08\x00\x80\x04\x08\x7e\x00\x00\x00\x7e\x00\x00\x00'\
'\x05\x00\x00\x00\x00\x10\x00\x00'\
'\x6a\x0a\xb8\x04\x00\x00\x00\xbb\x01\x00\x00\x00\x89\xe1\xba\x01\x00\x00\x00\xcd\x80'\
'\xb8\x03\x00\x00\x00\x31\xdb\xcd\x80\xb8\x01\x00\x00\x00\xbb\x07\x00\x00\x00\xcd\x80' > "$probe"
  chmod +x "$probe"
  mkfifo "$dir/in" "$dir/out"
  "$probe" <"$dir/in" >"$dir/out" 2>/dev/null &
  pid=$!
  exec {in}>"$dir/in" {out}<"$dir/out"
  # Its line says it runs, and it waits until its input ends.
  if read -r -t 30 -u "$out" _; then
    stat -L -c %d:%i "/proc/$pid/exe" 2>/dev/null || true
  fi
  exec {in}>&- {out}<&-
  wait "$pid" 2>/dev/null || true
)

# qemu_binfmt_hex BYTES: the bytes as the entry shows them, in hex digits.
qemu_binfmt_hex() { printf '%b' "$1" | od -An -tx1 | tr -d ' \n'; }

# qemu_binfmt_stale QEMU: says why the entry must be registered for QEMU, the
# installed qemu-i386; says nothing and fails where it is current.
qemu_binfmt_stale() {
  local qemu=$1 entry=$qemu_binfmt_dir/qemu-i386 want held
  if [ ! -e "$entry" ]; then
    echo "no entry yet"
    return 0
  fi
  want=$(printf 'enabled\ninterpreter %s\nflags: F\noffset 0\nmagic %s\nmask %s' \
         "$qemu" "$(qemu_binfmt_hex "$qemu_binfmt_magic")" "$(qemu_binfmt_hex "$qemu_binfmt_mask")")
  if [ "$(head -n 1 "$entry")" = disabled ]; then
    echo "the entry is disabled"  # it runs nothing: nobody loses it for a moment
  elif [ "$(cat "$entry")" != "$want" ]; then
    echo "the entry differs ($(sed -n 's/^interpreter /interpreter /p; s/^flags: /flags /p' "$entry" | paste -sd , -))"
  else
    held=$(qemu_binfmt_held)
    if [ -z "$held" ]; then
      echo "no 32-bit program starts through the entry"
    elif [ "$held" != "$(stat -L -c %d:%i "$qemu")" ]; then
      echo "the entry holds a $qemu that has been replaced since"
    else
      return 1
    fi
  fi
}

# qemu_binfmt_current: succeeds where the entry runs the installed qemu-i386,
# of version 8 or newer (older ones are too slow for Wine).
qemu_binfmt_current() {
  local major
  major=$(qemu_binfmt_major)
  [ -n "$major" ] && [ "$major" -ge 8 ] && ! qemu_binfmt_stale "$(command -v qemu-i386)" >/dev/null
}
