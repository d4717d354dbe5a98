"""The matrix as a page, index.html in the matrix folder: opens from disk, links only within the
folder, and still works when the folder is copied or zipped elsewhere. Rendered from
templates/matrix.html by Jinja2, which escapes every value."""
import os
import shutil

import jinja2

from report import model, sheet

TEMPLATES = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'templates')
TILES = model.PAGE_FOLDER


def environment():
    return jinja2.Environment(loader=jinja2.FileSystemLoader(TEMPLATES), autoescape=True,
                              undefined=jinja2.StrictUndefined, trim_blocks=True, lstrip_blocks=True)


def save_tile(picture, matrix_dir, name):
    """The decoded picture, at its own size, for the browser to enlarge: the relative path."""
    path = os.path.join(TILES, name)
    picture.save(os.path.join(matrix_dir, path), 'PNG')
    return path


def earlier_tile(path, matrix_dir, name):
    """The earlier run's file, decoded as Pillow sees it, where the page can reach it; None where
    it does not decode."""
    picture = sheet.describe_file(path, None).picture
    return None if picture is None else save_tile(picture, matrix_dir, name + '.png')


def rows_of(matrix, matrix_dir):
    """What the template shows of each row; the tiles written as it goes."""
    shown = []
    for number, row in enumerate(matrix.rows, 1):
        first = row.members[0]
        cells = []
        for column, (text, kind, changed) in enumerate(zip(row.cells, row.kinds, row.changed())):
            cell = {'column': model.COLUMNS[column], 'text': text, 'kind': kind, 'changed': changed,
                    'earlier': row.earlier[column] if changed else None, 'tile': None, 'earlier_tile': None,
                    'link': None, 'alt': ''}
            if 0 < column <= len(model.PASSES):
                p = first.passes[column - 1]
                if p.facts.picture is not None:
                    cell['tile'] = save_tile(p.facts.picture, matrix_dir, f'{number:02}-{column - 1}.png')
                    cell['alt'] = f'{p.title}: the file {p.copy}, as Pillow decodes it'
                if p.copy is not None:
                    cell['link'] = f'{first.folder}/{p.copy}'
                old = row.earlier_files[column - 1] if changed and row.earlier_files else None
                if old is not None:
                    cell['earlier_tile'] = earlier_tile(old, matrix_dir, f'{number:02}-{column - 1}-earlier')
            cells.append(cell)
        members = [{'name': c.describe(), 'folder': c.folder, 'evidence': c.evidence} for c in row.members]
        shown.append({'configurations': model.joined(matrix.names.configurations(row.members)),
                      'count': len(row.members), 'members': members, 'cells': cells,
                      'only_here': matrix.against is not None and row.earlier is None})
    return shown


def differences_of(matrix):
    return [{'places': model.joined(item.places),
             'columns': [{'column': column, 'wines': [{'wines': ', '.join(w), 'value': v} for w, v in wines]}
                         for column, wines in item.columns],
             'calls': [{'old': d.old_wine, 'new': d.new_wine, 'places': model.joined(d.places), 'lines': d.lines}
                       for d in item.calls]}
            for item in matrix.differences]


def render(matrix, matrix_dir, comparison):
    return environment().get_template('matrix.html').render(
        count=len(matrix.configurations), rows=rows_of(matrix, matrix_dir), columns=model.COLUMNS,
        kinds=model.CELL_KINDS, notes=matrix.notes, several_wines=matrix.several_wines,
        differences=differences_of(matrix), against=matrix.against, comparison=comparison)


def write(matrix, matrix_dir, comparison=None):
    """index.html and its tiles in matrix_dir; comparison: report.compare's lines against an earlier run."""
    shutil.rmtree(os.path.join(matrix_dir, TILES), ignore_errors=True)
    os.makedirs(os.path.join(matrix_dir, TILES))
    text = render(matrix, matrix_dir, comparison)
    with open(os.path.join(matrix_dir, 'index.html'), 'w', encoding='utf-8') as f:
        f.write(text)
