"""The matrix's verdicts as JUnit XML, which CI systems show case by case: a test suite for each
Wine, a test case for each configuration and column its kind makes a case of (round_trip's passes),
or for each configuration where none is (a program's run). A case whose cell's kind is a failure
(the library failed the round trip) fails with the cell as its message; one that did not run is an
error. Against an earlier run, each configuration both runs hold has a case more, which fails
naming what changed. The suites' properties give the page's and matrix.json's paths."""
import xml.etree.ElementTree as ET

from report import facts

SINCE = 'since the earlier run'


def place(c):
    """The configuration, less its Wine (the suite's)."""
    return c.describe()[len(c.wine_name()) + 2:]


def verdict_of(c, cells):
    """(verdict, message, text) of a case made of cells, the worst cell's verdict."""
    judged = [(c.kind.verdict(cell.fact.kind()), cell) for cell in cells]
    worst = max((verdict for verdict, _ in judged), key=facts.VERDICTS.index, default='passed')
    if worst == 'passed':
        return worst, None, None
    told = [cell for verdict, cell in judged if verdict == worst]
    message = '; '.join(f'{cell.column.title}: {cell.fact.words()}' if len(cells) > 1 else cell.fact.words()
                        for cell in told)
    text = c.error if worst == 'error' else None
    return worst, message, text or None


def cases(c, changes):
    """[(name, verdict, type, message, text)] of a configuration; changes: its comparison's lines
    against an earlier run, None where not compared."""
    cells = c.cells_of()
    own = [cell for cell in cells if cell.column.case]
    groups = [(cell.column.title, [cell]) for cell in own] if own else [(c.kind.name(), cells)]
    found = []
    for name, group in groups:
        verdict, message, text = verdict_of(c, group)
        found.append((name, verdict, group[0].fact.kind() if len(group) == 1 else verdict, message, text))
    if changes is not None:
        count = len(changes)
        found.append((SINCE, 'failure' if changes else 'passed', 'changed',
                      f'{count} change{"" if count == 1 else "s"}: ' + '; '.join(changes) if changes else None,
                      '\n'.join(changes) or None))
    return found


def document(matrix, changes=None, properties=None):
    """The XML tree; changes: {key: [line]} of report.compare against an earlier run, or None;
    properties: {name: value} for every suite."""
    root = ET.Element('testsuites', name=f'{matrix.program_name()} matrix')
    suites = {}
    totals = dict(tests=0, failures=0, errors=0)
    for c in matrix.configurations:
        wine = c.wine_name()
        if wine not in suites:
            suite = ET.SubElement(root, 'testsuite', name=wine)
            listed = ET.SubElement(suite, 'properties')
            for name, value in (properties or {}).items():
                ET.SubElement(listed, 'property', name=name, value=str(value))
            ET.SubElement(listed, 'property', name='wine', value=c.wine)
            suites[wine] = (suite, dict(tests=0, failures=0, errors=0))
        suite, counts = suites[wine]
        compared = None if changes is None or c.key() not in changes else changes[c.key()]
        for name, verdict, kind, message, text in cases(c, compared):
            case = ET.SubElement(suite, 'testcase', classname=place(c), name=name, time='0')
            counts['tests'] += 1
            if verdict == 'passed':
                continue
            counts['failures' if verdict == 'failure' else 'errors'] += 1
            told = ET.SubElement(case, verdict, message=message or '', type=kind)
            if text:
                told.text = text
    for suite, counts in suites.values():
        for name, value in counts.items():
            suite.set(name, str(value))
            totals[name] += value
        suite.set('skipped', '0')
    for name, value in totals.items():
        root.set(name, str(value))
    return ET.ElementTree(root)


def write(matrix, path, changes=None, properties=None):
    tree = document(matrix, changes, properties)
    ET.indent(tree)
    tree.write(path, encoding='utf-8', xml_declaration=True)
