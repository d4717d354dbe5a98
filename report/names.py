"""The names of configurations, as the table, the page and the comparison give them: a Wine by
its version and where it came from, a library, a screen; and the key that one configuration has
in two runs."""

# Where a Wine came from, when it is this machine's own.
THIS_MACHINE = 'this machine'


def wine_name(version, source):
    """The release and where it came from: 'wine-8.0 (this machine)', 'wine-5.0.3 (Debian 11 root)',
    'wine-9.22 (/opt/wine/bin/wine)'. The package's revision is left to the version itself."""
    short = version.split(' ')[0] if version else 'unknown'
    return f'{short} ({source})'


def origin(source):
    """What kind of place a Wine came from: 'this machine', 'Debian root' or 'path'."""
    if source == THIS_MACHINE:
        return 'this machine'
    return 'path' if '/' in source else 'Debian root'


def libraries(library):
    """[{'name', 'sha256'}] of the DLLs a user brought, as a record holds them: None for none, a
    list, or (in matrices written before several could be brought) the one DLL alone."""
    if library is None:
        return []
    return [library] if isinstance(library, dict) else list(library)


def library_names(library):
    """The file names of the DLLs brought, in the order given: () for none."""
    return tuple(dll['name'] for dll in libraries(library))


def library_name(library):
    """'built-in' for the Wine's own; else each DLL the user brought by file name and short SHA-256."""
    brought = libraries(library)
    if not brought:
        return 'built-in'
    return ', '.join(f'{dll["name"]} ({dll["sha256"][:12]})' for dll in brought)


def screen_name(screen):
    return 'no screen' if screen is None else f'depth {screen}'


def describe(record):
    parts = [wine_name(record['wine'], record['wine_source']), record['target'], screen_name(record['screen'])]
    if record['library'] is not None:
        parts.append(library_name(record['library']))
    return ', '.join(parts)


def key(record):
    return record['wine_source'], record['target'], record['screen'], library_names(record['library']) or None
