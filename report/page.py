"""The matrix as a page, index.html in the matrix folder: one file that holds all it shows (the
tiles, each configuration's output and calls, the copies of the files written), so that it opens
from disk with no network and works on its own wherever it is copied, docs/ included. Rendered
from templates/matrix.html by Jinja2, which escapes every value."""
import base64
import functools
import gzip
import hashlib
import io
import os

import jinja2

from report import model, trace_file

TEMPLATES = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'templates')
# A configuration's text files, shown in the page; its other files are copies, to download.
TEXTS = {name for _, name in model.EVIDENCE}
DIMENSIONS = ['Wine', 'target', 'screen', 'library']


def kind_class(kind):
    return 'kind-' + kind.replace(' ', '-')


# One for the process: it keeps the templates it has compiled, which a page of many
# configurations, or a test of many pages, would otherwise compile again each time.
@functools.cache
def environment():
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(TEMPLATES), autoescape=True,
                             undefined=jinja2.StrictUndefined, trim_blocks=True, lstrip_blocks=True)
    env.filters['kind_class'] = kind_class
    return env


def data_uri(data, kind='application/octet-stream'):
    """Copies go as bytes to download, whatever the machine's MIME table says of their names."""
    return f'data:{kind};base64,' + base64.b64encode(data).decode('ascii')


def tile(picture):
    """The decoded picture, at its own size, for the browser to enlarge."""
    out = io.BytesIO()
    picture.save(out, 'PNG')
    return data_uri(out.getvalue(), 'image/png')


def earlier_tile(path):
    """The earlier run's file, decoded as Pillow sees it; None where it does not decode."""
    picture = trace_file.describe_file(path, None).picture
    return None if picture is None else tile(picture)


class Files:
    """The copies the page holds, each content once, at the foot of the page; links go there."""

    def __init__(self, matrix_dir):
        self.matrix_dir, self.by_digest = matrix_dir, {}

    def add(self, path, configuration):
        """A file of the matrix folder, which configuration (a model.Configuration) wrote or read:
        {'name', 'path', 'id', 'bytes'} for a link to it."""
        with open(os.path.join(self.matrix_dir, path), 'rb') as f:
            data = f.read()
        name = os.path.basename(path)
        digest = hashlib.sha256(data).hexdigest()[:16]
        held = self.by_digest.setdefault(digest, {'id': f'file-{digest}', 'bytes': len(data), 'names': [],
                                                  'href': data_uri(data), 'configurations': []})
        if name not in held['names']:
            held['names'].append(name)
        if all(configuration is not c for c in held['configurations']):
            held['configurations'].append(configuration)
        return {'name': name, 'path': path, 'id': held['id'], 'bytes': len(data)}


# A text longer than this goes into the page gzipped, and the browser unpacks it when it is unfolded:
# a program's calls.txt of thousands of lines in each configuration would make the page megabytes.
PACKED_FROM = 16 * 1024


def a_text(matrix_dir, label, path):
    """{'label', 'text', 'packed'}: a text whole, or gzipped as base64 in 'packed' where it is long."""
    with open(os.path.join(matrix_dir, path), 'rb') as f:
        text = f.read().decode('utf-8', errors='replace').replace('\r\n', '\n')
    if len(text.encode('utf-8')) < PACKED_FROM:
        return {'label': label, 'text': text, 'packed': None}
    # No time in the header: the same runs give the same page.
    packed = base64.b64encode(gzip.compress(text.encode('utf-8'), mtime=0)).decode('ascii')
    return {'label': label, 'text': '', 'packed': packed}


def with_origin(c):
    """The Wine's name and where it came from, which the model's name leaves out for this machine's."""
    name = c.wine_name()
    return name if c.wine_source in name else f'{name} ({c.wine_source})'


def describe(c):
    """The configuration's name, its Wine's origin said."""
    return with_origin(c) + c.describe()[len(c.wine_name()):]


def screen(name):
    return f'{name}-bit' if name.isdigit() else name


def labelled(boxes, dimensions, wines):
    """Products of names as lines of (dimension, values), the depths and Wines said as such."""
    shown = []
    for box in boxes:
        lines = []
        for dimension, values in zip(dimensions, box):
            if dimension == 'Wine':
                values = [wines.get(v, v) for v in values]
            elif dimension == 'screen':
                values = [screen(v) for v in values]
            lines.append((dimension, ', '.join(values)))
        shown.append(lines)
    return shown


def cell_of(cell, changed, earlier, earlier_file, files, first):
    """What the template shows of a cell: its words, kind, and the copies it links to; a column
    drawn as tiles shows its file's picture, and the earlier run's where the cell changed."""
    fact, column = cell.fact, cell.column
    shown = {'column': column.title, 'css': column.css, 'text': fact.words(), 'kind': fact.kind(), 'changed': changed,
             'earlier': earlier if changed else None, 'tile': None, 'earlier_tile': None, 'file': None, 'alt': '',
             'files': []}
    copies = [files.add(f'{first.folder}/{copy}', first) for copy in fact.copies()]
    if column.drawn != 'tile':
        shown['files'] = copies
        return shown
    if fact.picture() is not None:
        shown['tile'] = tile(fact.picture())
        shown['alt'] = f'{column.title}: the file {fact.copies()[0]}, as Pillow decodes it'
    shown['file'] = copies[0] if copies else None
    if changed and earlier_file is not None:
        shown['earlier_tile'] = earlier_tile(earlier_file)
    return shown


def rows_of(matrix, files, wines):
    """What the template shows of each row."""
    shown = []
    for row in matrix.rows:
        # Its members agree cell for cell: the first one's files stand for all.
        first = row.members[0]
        earlier = row.earlier or [None] * len(row.cells)
        earlier_files = row.earlier_files or [None] * len(row.cells)
        cells = [cell_of(*each, files, first)
                 for each in zip(first.cells_of(), row.changed(), earlier, earlier_files)]
        members = [{'name': describe(c), 'folder': c.folder,
                    'texts': [a_text(files.matrix_dir, label, path) for label, path in c.evidence
                              if os.path.basename(path) in TEXTS],
                    'files': [files.add(path, c) for _, path in c.evidence
                              if os.path.basename(path) not in TEXTS]}
                   for c in row.members]
        shown.append({'configurations': labelled(matrix.names.configurations(row.members), DIMENSIONS, wines),
                      'count': len(row.members), 'members': members, 'cells': cells,
                      'only_here': matrix.against is not None and row.earlier is None})
    return shown


def differences_of(matrix, wines):
    def name(wine):
        return wines.get(wine, wine)
    return [{'places': labelled(item.places, DIMENSIONS[1:], wines),
             'columns': [{'column': column,
                          'wines': [{'wines': ', '.join(map(name, w)), 'value': fact.words()} for w, fact in values]}
                         for column, values in item.columns]}
            for item in matrix.differences]


def said(found):
    return [{'text': s.text, 'where': None if s.everywhere else model.joined(s.places)} for s in found]


def call_differences_of(matrix, wines):
    """Wine after Wine, every call that differs, once, with where it holds where not everywhere."""
    return [{'old': wines.get(d.old_wine, d.old_wine), 'new': wines.get(d.new_wine, d.new_wine),
             'places': labelled(d.places, DIMENSIONS[1:], wines), 'counts': said(d.counts), 'lines': said(d.lines)}
            for d in matrix.call_differences]


def render(matrix, matrix_dir, comparison):
    wines = {c.wine_name(): with_origin(c) for c in matrix.configurations}
    files = Files(matrix_dir)
    rows = rows_of(matrix, files, wines)
    return environment().get_template('matrix.html').render(
        title=matrix.program_name(), heading=matrix.kind.heading(matrix.time_limit),
        count=len(matrix.configurations), rows=rows, columns=matrix.columns(),
        files=[dict(held, configurations=labelled(matrix.names.configurations(held['configurations']),
                                                  DIMENSIONS, wines)) for held in files.by_digest.values()],
        kinds=matrix.cell_kinds(), terms=matrix.kind.terms, notes=matrix.notes,
        tiles=any(column.drawn == 'tile' for column in matrix.kind.columns),
        several_wines=matrix.several_wines,
        differences=differences_of(matrix, wines),
        call_differences=call_differences_of(matrix, wines), against=matrix.against, comparison=comparison)


def write(matrix, matrix_dir, comparison=None):
    """index.html in matrix_dir; comparison: report.compare's lines against an earlier run."""
    text = render(matrix, matrix_dir, comparison)
    with open(os.path.join(matrix_dir, 'index.html'), 'w', encoding='utf-8') as f:
        f.write(text)
