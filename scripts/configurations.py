"""The configurations the program runs in, and what a user may bring to them:
the one place each list is written. The commands read it through
`scripts/configurations.py shell` (bash arrays, for command.sh's
configurations_load), their --help through `fill`, and the tests and the
report by importing it. A new screen depth or Debian release is one entry
here.

  scripts/configurations.py shell      the tables as bash assignments
  scripts/configurations.py fill       standard input with {name} filled in (FILLS)
"""
import shlex
import sys

# The depths in bits of the X screens a program can run on (Xvfb's).
SCREEN_DEPTHS = (8, 15, 16, 24)

# The Wines of the matrix, oldest first: (Debian code name, release, its
# Wine's version). HOST is this machine's own; each other one runs from a
# root file system of that release made under build/ (scripts/debian-root).
HOST = 'host'
WINES = (
    ('bullseye', 'Debian 11', '5.0.3'),
    (HOST, 'Debian 12', '8.0'),
    ('trixie', 'Debian 13', '10.0'),
)

# The DLLs of the imaging stack that a user may bring, by the file name of
# the one each stands for: GDI+, and the codecs Wine's GDI+ (and Windows')
# reads and writes files through.
DLLS = ('gdiplus.dll', 'windowscodecs.dll', 'windowscodecsext.dll')


def debian_releases():
    """The (code name, release, Wine version) of each Debian root, oldest first."""
    return [wine for wine in WINES if wine[0] != HOST]


def words(items, last='or'):
    """'a, b or c'."""
    items = [str(item) for item in items]
    return items[0] if len(items) == 1 else f'{", ".join(items[:-1])} {last} {items[-1]}'


def wines_in_words():
    """The matrix's Wines as its --help names them."""
    return words([f"this machine's ({release}'s {version})" if code == HOST else f"{release}'s ({version})"
                  for code, release, version in WINES], 'and')


def screens():
    """Every screen of the matrix: none, and each depth."""
    return ['none', *map(str, SCREEN_DEPTHS)]


# What --help fills in, by name.
FILLS = {
    'depths': '|'.join(map(str, SCREEN_DEPTHS)),
    'depths in words': words(SCREEN_DEPTHS),
    'screens': ','.join(screens()),
    'dlls': words(DLLS),
    'wines': wines_in_words(),
}


def shell():
    """The tables as bash assignments: screen_depths, matrix_wines (code name and
    release, HOST for this machine's), dlls, and dll_names (those in words)."""
    def array(name, items):
        return f'{name}=({" ".join(shlex.quote(str(item)) for item in items)})'
    return '\n'.join([array('screen_depths', SCREEN_DEPTHS),
                      array('matrix_wines', [f'{code} {release}' for code, release, _ in WINES]),
                      array('dlls', DLLS), f'dll_names={shlex.quote(words(DLLS))}'])


def fill(text):
    for name, value in FILLS.items():
        text = text.replace('{' + name + '}', value)
    return text


if __name__ == '__main__':
    if sys.argv[1:] == ['shell']:
        print(shell())
    elif sys.argv[1:] == ['fill']:
        sys.stdout.write(fill(sys.stdin.read()))
    else:
        sys.exit('usage: scripts/configurations.py shell | fill')
