"""Reading a matrix folder: the files scripts/matrix and scripts/traced-run leave in each
configuration's folder, and the lines round_trip prints. Nothing here words or judges a run."""
import os
import re
from dataclasses import dataclass
from typing import Optional

from report import names, trace_file

# The page's own folder in the matrix folder, beside the configurations' folders.
PAGE_FOLDER = 'tiles'
# The text files of a run that the page shows.
EVIDENCE = [('calls', 'calls.txt'), ('output', 'output.txt'), ('standard error', 'error.txt')]
# A pass's number as round_trip prints it, alone on its line.
PASS_NUMBER = re.compile(r'#\d+')


def read_text(folder, name, default=''):
    try:
        with open(os.path.join(folder, name), 'rb') as f:
            return f.read().decode('utf-8', errors='replace').replace('\r\n', '\n')
    except FileNotFoundError:
        return default


def read_int(folder, name):
    text = read_text(folder, name).strip()
    return int(text) if re.fullmatch(r'-?\d+', text) else None


def read_library(folder):
    """[{'name', 'sha256'}] of the DLLs brought, two lines each; None for none."""
    lines = [line.strip() for line in read_text(folder, 'library').splitlines() if line.strip()]
    if not lines:
        return None
    return [{'name': name, 'sha256': sha.lower()} for name, sha in zip(lines[::2], lines[1::2] + [''])]


def read_program(folder):
    """The program a configuration ran, from its file 'program' (its name, then an argument a line):
    {'name', 'arguments'}; None where there is no such file, as for round_trip's runs."""
    if not os.path.isfile(os.path.join(folder, 'program')):
        return None
    lines = read_text(folder, 'program').split('\n')
    if lines and lines[-1] == '':
        lines.pop()
    return {'name': lines[0] if lines else 'unknown', 'arguments': lines[1:]}


@dataclass
class Folder:
    """What every configuration's folder holds, whatever the program."""
    folder: str                 # its name in the matrix folder
    path: str
    wine: str                   # as `wine --version` said it
    wine_source: str            # names.THIS_MACHINE, a Debian release's root, or a path
    library: Optional[list]     # None: the Wine's own DLLs; else [{'name', 'sha256'}] of each the user brought
    target: str
    screen: Optional[int]       # None: no screen
    output: list                # standard output, a string a line
    error: str
    exit_status: Optional[int]  # None: the run did not happen, or left no status
    time_limit: Optional[int]   # the seconds after which the program was ended, where it was
    run: trace_file.Run         # calls.txt


def read_folder(path):
    screen = read_text(path, 'screen').strip()
    return Folder(
        folder=os.path.basename(path), path=path,
        wine=read_text(path, 'wine-version').strip() or 'unknown',
        wine_source=read_text(path, 'wine-source').strip() or names.THIS_MACHINE,
        library=read_library(path),
        target=read_text(path, 'target').strip() or 'unknown',
        screen=int(screen) if screen.isdigit() else None,
        output=read_text(path, 'output.txt').splitlines(),
        error=read_text(path, 'error.txt'),
        exit_status=read_int(path, 'exit-status'),
        time_limit=read_int(path, 'time-limit'),
        run=trace_file.read_calls(path))


def evidence(folder, copies):
    """What a page links to for a configuration: its text files and the copies there, as paths in
    the matrix folder."""
    found = [(what, f'{folder.folder}/{name}') for what, name in EVIDENCE
             if os.path.isfile(os.path.join(folder.path, name))]
    return found + [(copy, f'{folder.folder}/{copy}') for copy in copies if os.path.isfile(os.path.join(folder.path, copy))]


def configuration_folders(matrix_dir):
    """The folders of a matrix folder that scripts/matrix made for configurations, by name."""
    return sorted(entry.path for entry in os.scandir(matrix_dir)
                  if entry.is_dir() and entry.name != PAGE_FOLDER and os.path.isfile(os.path.join(entry.path, 'target')))


def notes(matrix_dir):
    return [line for line in read_text(matrix_dir, 'notes.txt').splitlines() if line.strip()]


# round_trip's lines.

def pass_lines(output, index):
    """The lines the program printed after pass index's number, up to the next pass's; None where it
    did not print that number."""
    number = f'#{index}'
    if number not in output:
        return None
    at = output.index(number) + 1
    end = at
    while end < len(output) and not PASS_NUMBER.fullmatch(output[end]):
        end += 1
    return output[at:end]


def before_passes(output):
    """The lines before the first pass's number."""
    return output[:output.index('#0')] if '#0' in output else output


def stopped_at(output, index, exit_status):
    """Whether the run ended on pass index's number, and not well."""
    printed = pass_lines(output, index)
    return printed == [] and output.index(f'#{index}') == len(output) - 1 and exit_status != 0


@dataclass
class Copy:
    """A file the library read or wrote, as calls.txt names the tracer's copy of it."""
    kind: str                   # 'read' or 'wrote'
    name: str                   # the file's own name: the copy's, less the call's number and kind
    copy: str                   # the copy's name in the configuration's folder
    size: Optional[int]         # the copy's bytes; None where it is missing
    traced_bytes: Optional[int]  # what calls.txt says the file held


COPY_NAME = re.compile(r'\d+-(read|wrote)-(.*)')


def copies(run, folder):
    """[Copy] of every copy calls.txt names, in call order: whichever function read or wrote the
    file, its call gives the copy's name (copy=) and the file's size (file=)."""
    found = []
    for call in run.calls:
        for fields in call.args, call.outs:
            copy = trace_file.unquote(fields.get('copy'))
            named = COPY_NAME.fullmatch(copy or '')
            if named and os.path.basename(copy) == copy:
                path = os.path.join(folder, copy)
                found.append(Copy(named.group(1), named.group(2), copy, os.path.getsize(path) if os.path.isfile(path) else None,
                                  trace_file.size_or_none(fields.get('file'))))
    return found
