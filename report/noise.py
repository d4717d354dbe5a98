"""What changes from run to run in what a program prints while it behaves the same: a thread id (and
a process id) at the start of a line, before a name and a colon, as Wine writes it before its own
messages (`011c:fixme:...`, `0024:0028:err:...`) and test frameworks under Wine before a test's
name (`013c:image: 4052 tests executed`); and addresses. Rows, the differences between Wines and
the comparison with an earlier run compare lines with these masked; the table, the page and
matrix.json show the lines as printed."""
import re

# By its shape: hex digits and a colon, once or twice, at the start of a line (or of a quoted one),
# then a name and its colon.
THREAD_ID = re.compile(r'(?m)^("?)(?:[0-9A-Fa-f]{4,8}:){1,2}(?=[A-Za-z_][\w.-]*:)')
# A number written in hex: 0x and digits, or the 8 or 16 capital digits of Windows's %p.
HEX = re.compile(r'(?<![\w.])(?:0x([0-9A-Fa-f]+)|((?=[0-9A-F]*[A-F])(?=[0-9A-F]*\d)[0-9A-F]{8}(?:[0-9A-F]{8})?))(?![\w.])')
# Where a process's memory lies: from the first 64 KiB up, below 2 GiB, or past 4 GiB (a 64-bit
# address). Colours with their alpha (0xff2060a0) and small numbers stay values.
LOWEST, HIGHEST_32, LOWEST_64 = 0x10000, 0x80000000, 0x100000000
ADDRESS = '<address>'


def is_address(digits):
    value = int(digits, 16)
    return LOWEST <= value < HIGHEST_32 or value >= LOWEST_64


def masked(text):
    """text with Wine's thread ids left out and each address as <address>."""
    if text is None:
        return None
    text = THREAD_ID.sub(r'\1', text)
    return HEX.sub(lambda m: ADDRESS if is_address(m.group(1) or m.group(2)) else m.group(0), text)


def masked_lines(lines):
    return [masked(line) for line in lines]
