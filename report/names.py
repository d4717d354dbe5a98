"""The names of configurations, as the table, the page and the comparison give them: a Wine by
its version and where it came from, a library, a screen; and the key that one configuration has
in two runs."""

# Where a Wine came from, when it is this machine's own.
THIS_MACHINE = 'this machine'


def wine_name(version, source):
    """'wine-8.0' for this machine's Wine; else where it came from too: 'wine-5.0.3 (Debian 11 root)'."""
    short = version.split(' ')[0] if version else 'unknown'
    return short if source == THIS_MACHINE else f'{short} ({source})'


def library_name(library):
    """'built-in' for the Wine's own GDI+; else a user's DLL by file name and short SHA-256."""
    return 'built-in' if library is None else f'{library["name"]} ({library["sha256"][:12]})'


def screen_name(screen):
    return 'none' if screen is None else str(screen)


def describe(record):
    parts = [wine_name(record['wine'], record['wine_source']), record['target'],
             'no screen' if record['screen'] is None else f'depth {record["screen"]}']
    if record['library'] is not None:
        parts.append(library_name(record['library']))
    return ', '.join(parts)


def key(record):
    library = record['library']
    return record['wine_source'], record['target'], record['screen'], None if library is None else library['name']
