"""The matrix's page in a real browser: Debian's Chromium, headless, through Selenium and Debian's
chromedriver (nothing downloaded). One browser for all the checks: starting it is most of the cost."""
import base64
import json
import os
import shutil
import tempfile
import unittest
import urllib.parse

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from helpers import (ASSERTION, COMPLETE_8, EXACT, GIF_FAILED_32, GIF_FAILED_SAVES, ROOT, STOPPED_32,
                     STOPPED_SAVES, TEST_BITMAP, make_configuration, make_program_configuration, program_calls,
                     read_json, run_matrix)
from report import model, names

# Where the screenshot stays: CTest names the test's own folder.
OUTPUT = os.environ.get('TEST_OUTPUT_DIR', os.path.join(ROOT, 'build', 'page-browser-test'))
MARKUP = '<b>&"x'
USERS_WINE = f'/opt/{MARKUP}/bin/wine'
CHROMIUM_FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                  '--disable-background-networking', '--disable-component-update', '--disable-sync',
                  '--window-size=1366,768']
# A desk's screen and a phone's.
SIZES = [(1366, 768), (420, 900)]
DOCS = os.path.join(ROOT, 'docs')


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = '/usr/bin/chromium'
    for flag in CHROMIUM_FLAGS + [f'--user-data-dir={profile}']:
        options.add_argument(flag)
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL', 'performance': 'ALL'})
    # The driver named by its path: Selenium Manager does not run, nothing is fetched.
    return webdriver.Chrome(service=Service(executable_path='/usr/bin/chromedriver'), options=options)


def rgb(colour):
    """'#c8e6c9' as a browser's computed style gives it."""
    return 'rgb({}, {}, {})'.format(*bytes.fromhex(colour[1:]))


def make_matrix(folder):
    """Wine 5.0 and 8.0 on no screen and an 8-bit one, and a Wine and a library whose names are markup."""
    runs = [('wine-5.0.3 (Debian 5.0.3-3)', 'i686', 'none', GIF_FAILED_32, 0, GIF_FAILED_SAVES, '', 'Debian 11 root'),
            ('wine-8.0 (Debian 8.0~repack-4)', 'i686', 'none', STOPPED_32, 3, STOPPED_SAVES, ASSERTION, None),
            ('wine-8.0 (Debian 8.0~repack-4)', 'i686', 8, COMPLETE_8, 0, EXACT, '', None),
            ('wine-9.22', 'i686', 8, COMPLETE_8, 0, EXACT, '', USERS_WINE, f'{MARKUP}.dll'),
            ('wine-8.0 (Debian 8.0~repack-4)', 'x86_64', 'none', [], 'MISSING', [], '', None)]
    for n, run in enumerate(runs, 1):
        make_configuration(os.path.join(folder, f'{n:02}'), *run)


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # One browser for the pages: starting Chromium costs more than a page's checks.
        cls.profile = tempfile.mkdtemp()
        cls.addClassCleanup(shutil.rmtree, cls.profile)
        cls.driver = browser(cls.profile)
        cls.addClassCleanup(cls.driver.quit)

    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)
        # Nothing of another test's page: a blank one, and its logs read.
        self.driver.get('about:blank')
        self.driver.get_log('browser')

    def open(self, folder, page='index.html'):
        """Loads the page from disk; returns the records of the matrix.json beside it by folder."""
        self.driver.get_log('performance')  # what earlier pages asked for
        self.driver.get('file://' + urllib.parse.quote(os.path.join(folder, page)))
        return {r['folder']: r for r in read_json(folder)['configurations']}

    def check_loads_alone(self, records, folder=None, images=True):
        """No console errors; nothing asked of anything but the page and what it holds; every image
        shown, every link to a place on the page, and each configuration's file held there whole.
        folder: where the configurations' own files still are, to compare byte for byte; images:
        whether the page has tiles (a program's other than round_trip has none)."""
        self.assertEqual([entry for entry in self.driver.get_log('browser') if entry['level'] == 'SEVERE'], [])
        asked = [json.loads(entry['message'])['message'] for entry in self.driver.get_log('performance')]
        # What the page asked for: the browser's own pages ask for theirs.
        page = self.driver.current_url
        urls = [m['params']['request']['url'] for m in asked
                if m['method'] == 'Network.requestWillBeSent' and m['params'].get('documentURL') == page]
        self.assertIn(page, urls)
        for url in urls:
            self.assertTrue(url == page or url.startswith('data:'), url)
        # Read in one script: a round trip each would be most of the test's time.
        links, shown_images, files = self.driver.execute_script("""
            return [Array.from(document.links, a => [a.getAttribute('href'), a.href]),
                    Array.from(document.images, i => [i.src, i.complete && i.naturalWidth > 0]),
                    Array.from(document.querySelectorAll('a[data-file]'), a => {
                        const held = document.getElementById(a.getAttribute('href').slice(1));
                        return [a.dataset.file, held && held.querySelector('a').href,
                                a.parentNode.textContent.includes(a.textContent + ' (empty)')];
                    })];""")
        self.assertTrue(links)
        for href, url in links:
            if href.startswith('#'):
                self.assertTrue(self.driver.find_elements(By.ID, href[1:]), href)
            else:
                self.assertTrue(url.startswith('data:'), url)
        self.assertEqual(bool(shown_images), images)
        for url, shown in shown_images:
            self.assertTrue(url.startswith('data:'), url[:80])
            self.assertTrue(shown, url[:80])
        self.assertTrue(files)
        for path, url, said_empty in files:
            self.assertIsNotNone(url, path)
            data = base64.b64decode(url.split(',', 1)[1])
            configuration, name = path.split('/')
            self.assertIn({'name': name, 'bytes': len(data)},
                          [{'name': f['name'], 'bytes': f['bytes']} for f in records[configuration]['files']])
            self.assertEqual(said_empty, not data, path)
            if folder is not None:
                with open(os.path.join(folder, configuration, name), 'rb') as f:
                    self.assertEqual(data, f.read(), path)

    def check_colours(self, kinds=model.CELL_KINDS):
        """Each cell's background, and its swatch in the legend, is its kind's colour."""
        colours = {kind.name: kind.colour for kind in kinds}
        self.assertEqual(len(set(colours.values())), len(colours), 'two kinds share a colour')
        shown = self.driver.execute_script("""
            return Array.from(document.querySelectorAll('td[data-kind], #legend .swatch[data-kind]'),
                              e => [e.dataset.kind, getComputedStyle(e).backgroundColor]);""")
        self.assertEqual({kind for kind, _ in shown if kind}, set(colours))
        for kind, background in shown:
            self.assertIn(kind, colours)
            self.assertEqual(background, rgb(colours[kind]), kind)

    def check_layout(self, name):
        """At a desk's and a phone's size: the table's first row in view with nothing scrolled, the
        page no wider than the window, the table scrolling inside itself and its configurations'
        column staying in view. A screenshot of each stays beside the test's output."""
        for width, height in SIZES:
            with self.subTest(f'{name} at {width} x {height}'):
                # The viewport itself, as a phone's: a window's size would include the browser's own bars.
                self.driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride', {
                    'width': width, 'height': height, 'deviceScaleFactor': 1, 'mobile': width < 600})
                self.driver.execute_script('window.scrollTo(0, 0)')
                box = self.driver.find_element(By.CSS_SELECTOR, '.scroll')
                self.driver.execute_script('arguments[0].scrollLeft = 0', box)
                seen = self.driver.execute_script("""
                    const row = document.querySelector('tr[data-folders]').getBoundingClientRect();
                    const page = document.documentElement, box = arguments[0];
                    return [innerWidth, innerHeight, row.top, row.bottom, page.scrollWidth, page.clientWidth,
                            box.scrollWidth, box.clientWidth];""", box)
                inner_width, inner_height, top, bottom, page_width, page_client, table_width, box_width = seen
                self.assertEqual((inner_width, inner_height), (width, height), 'the page is wider than the window')
                os.makedirs(OUTPUT, exist_ok=True)
                self.driver.save_screenshot(os.path.join(OUTPUT, f'{name}-{width}x{height}.png'))
                self.assertGreaterEqual(top, 0)
                self.assertLessEqual(bottom, height, 'the first row is below the fold')
                self.assertLessEqual(page_width, page_client, 'the page scrolls sideways')
                if width < 600:
                    self.assertGreater(table_width, box_width, 'the table does not scroll')
                # Scrolled sideways as far as it goes, the first column stays at the left, on top.
                moved = self.driver.execute_script("""
                    const box = arguments[0], cells = document.querySelector('tr[data-folders]').cells;
                    const before = cells[2].getBoundingClientRect().left;
                    box.scrollLeft = box.scrollWidth;
                    const first = cells[0].getBoundingClientRect(), left = box.getBoundingClientRect().left;
                    const on_top = cells[0].contains(document.elementFromPoint(first.left + 5, first.top + 5));
                    return [box.scrollLeft, first.left - left, on_top, before - cells[2].getBoundingClientRect().left];
                """, box)
                scrolled, offset, on_top, shift = moved
                self.assertAlmostEqual(offset, 0, delta=1)
                self.assertTrue(on_top, 'the first column is covered')
                self.assertAlmostEqual(shift, scrolled, delta=1)
                if width < 600:
                    self.assertGreater(scrolled, 0)
                    self.driver.save_screenshot(os.path.join(OUTPUT, f'{name}-{width}x{height}-scrolled.png'))
                self.driver.execute_script('arguments[0].scrollLeft = 0', box)
        self.driver.execute_cdp_cmd('Emulation.clearDeviceMetricsOverride', {})

    def cells(self):
        """[(folders, column, kind, text, whether marked changed, its earlier text)] of the table."""
        found = self.driver.execute_script("""
            return Array.from(document.querySelectorAll('tr[data-folders]'), row =>
                Array.from(row.querySelectorAll('td[data-column]'), cell => {
                    const earlier = cell.querySelector('del.earlier');
                    return [row.dataset.folders.split(' '), cell.dataset.column, cell.dataset.kind,
                            cell.querySelector('span.text').innerText, cell.classList.contains('changed'),
                            earlier ? earlier.innerText : null];
                })).flat();""")
        return [tuple(cell) for cell in found]

    def test_the_page_in_a_browser(self):
        built = os.path.join(self.work, 'build', 'matrix')
        os.makedirs(built)
        make_matrix(built)
        self.assertEqual(run_matrix(built, TEST_BITMAP)[0], 0)
        # The folder copied elsewhere, as a user would zip and mail it.
        folder = os.path.join(self.work, 'elsewhere', 'matrix copy')
        shutil.copytree(built, folder)
        shutil.rmtree(built)

        records = self.open(folder)
        self.check_loads_alone(records, folder)
        self.check_layout('page')

        with self.subTest('each cell says what the JSON says'):
            cells = self.cells()
            self.assertEqual({folder for folders, *_ in cells for folder in folders}, set(records))
            for folders, column, kind, text, changed, _ in cells:
                for name in folders:
                    self.assertEqual((text, kind), (records[name]['cells'][column], records[name]['kinds'][column]))
                self.assertFalse(changed)
            kinds = {kind for _, _, kind, *_ in cells}
            self.assertTrue({'exact', 'failed at the save', 'stopped here', 'not reached', 'did not run'} <= kinds,
                            kinds)
            legend = self.driver.find_element(By.ID, 'legend').text
            self.check_colours()
            self.assertIn('did not run', legend)

        with self.subTest('names that are markup show as text'):
            body = self.driver.find_element(By.TAG_NAME, 'body').text
            self.assertIn(USERS_WINE, body)
            self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, 'td b, summary b, li b, h3 b'), [])

        with self.subTest('a row unfolds to its configurations and their evidence'):
            row = self.driver.find_element(By.CSS_SELECTOR, 'tr[data-folders]')
            evidence = row.find_elements(By.CSS_SELECTOR, 'ul.members summary, ul.members div.text, ul.members a')

            def visible():
                return [item.text for item in evidence
                        if self.driver.execute_script('return arguments[0].checkVisibility()', item)]
            self.assertEqual(visible(), [])
            row.find_element(By.TAG_NAME, 'summary').click()
            self.assertTrue(row.find_element(By.TAG_NAME, 'details').get_attribute('open'))
            self.assertEqual([item.split(':')[0] for item in visible()[:3]], ['calls', 'output', 'standard error'])
            # The first configuration's calls, in the page as calls.txt has them.
            evidence[0].click()
            first = row.get_attribute('data-folders').split()[0]
            with open(os.path.join(folder, first, 'calls.txt'), encoding='utf-8') as f:
                self.assertEqual(row.find_element(By.CSS_SELECTOR, 'ul.members pre').text, f.read().strip())

        with self.subTest('the differences between Wines, down to the call'):
            differences = self.driver.find_element(By.ID, 'differences').text
            self.assertIn('GdipSaveImageToFile %TEMP%\\ant.gif: GenericError(1) → Ok(0)', differences)

        with self.subTest('against an earlier run, exactly the changed cells are marked'):
            earlier = os.path.join(self.work, 'earlier')
            shutil.copytree(folder, earlier)
            document = read_json(earlier)
            # Facts changed, with their words; and a cell worded otherwise alone, which is no change.
            changed = document['configurations'][1]
            changed['cells']['#2 GIF'] = 'failed at the save: GenericError(1)'
            changed['facts']['#2 GIF'].update(outcome='failed at the save', status='GenericError(1)', stopped=False)
            changed['cells']['exit'] = '0'
            changed['facts']['exit'].update(status=0)
            document['configurations'][2]['cells']['#0 PNG'] = '999 B exact'
            document['configurations'][2]['facts']['#0 PNG'].update(bytes=999)
            document['configurations'][0]['cells']['#1 TIFF'] = 'worded otherwise'
            with open(os.path.join(earlier, 'matrix.json'), 'w', encoding='utf-8') as f:
                json.dump(document, f)
            expected = {(changed['folder'], '#2 GIF', 'failed at the save: GenericError(1)'),
                        (changed['folder'], 'exit', '0'),
                        (document['configurations'][2]['folder'], '#0 PNG', '999 B exact')}
            self.assertEqual(run_matrix(folder, TEST_BITMAP, '--against', os.path.join(earlier, 'matrix.json'))[0], 1)
            records = self.open(folder)
            self.check_loads_alone(records, folder)
            marked = set()
            for folders, column, kind, text, is_changed, old in self.cells():
                self.assertEqual(is_changed, old is not None)
                for name in folders:
                    # The new run's words, the earlier's beside them.
                    self.assertEqual((text, kind), (records[name]['cells'][column], records[name]['kinds'][column]))
                if is_changed:
                    marked |= {(name, column, old) for name in folders}
            self.assertEqual(marked, expected)
            self.assertIn(names.describe(changed), self.driver.find_element(By.ID, 'against').text)
            self.driver.save_screenshot(os.path.join(OUTPUT, 'matrix-page-against.png'))

    def test_a_programs_page(self):
        """A program other than round_trip: its columns, what it printed whole, the copies of the
        files it wrote linked from their cell, the kinds' colours."""
        folder = os.path.join(self.work, 'matrix')
        long = ['a line of its output that is longer than the column is wide, ' * 3] + [f'line {n}' for n in range(40)]
        # Thousands of calls: the page holds its calls.txt packed.
        runs = [(('wine-8.0 (Debian 8.0~repack-4)', 'i686', 'none', program_calls(lines=2000), long, 0), {}),
                (('wine-10.0 (Debian 10.0~repack-6)', 'i686', 'none', program_calls(cut=True), long[:1], 143),
                 {'source': 'Debian 13 root', 'time_limit': 5}),
                (('wine-5.0.3 (Debian 5.0.3-3)', 'i686', 'none',
                  program_calls(statuses={'GdipCreatePen1': 'InvalidParameter(2)'}), [MARKUP], 1),
                 {'source': 'Debian 11 root'}),
                (('wine-5.0.3 (Debian 5.0.3-3)', 'i686', 8, None, [], 'MISSING'), {'source': 'Debian 11 root'})]
        for n, (arguments, keywords) in enumerate(runs, 1):
            make_program_configuration(os.path.join(folder, f'{n:02}'), *arguments, **keywords)
        self.assertEqual(run_matrix(folder, TEST_BITMAP)[0], 0)
        records = self.open(folder)
        self.check_loads_alone(records, folder, images=False)
        self.check_colours(model.PROGRAM_CELL_KINDS)
        self.check_layout('program-page')
        cells = self.cells()
        self.assertEqual([column for _, column, *_ in cells[:5]], model.PROGRAM_COLUMNS)
        for folders, column, kind, text, *_ in cells:
            for name in folders:
                said = records[name]['cells'][column] or 'nothing'
                self.assertEqual((text, kind), (said, records[name]['kinds'][column]))
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, 'td b'), [])
        # The file a program wrote: a link in its cell to the copy held at the foot of the page.
        links = self.driver.execute_script("""
            return Array.from(document.querySelectorAll('td[data-column="files written"] a[data-file]'),
                              a => a.dataset.file);""")
        written = {f'{name}/{f["name"]}' for name, r in records.items() for f in r['files'] if f['kind'] == 'wrote'}
        self.assertTrue(links)
        self.assertLessEqual(set(links), written)
        # Many printed lines scroll inside their cell; a long one wraps there.
        box = self.driver.execute_script("""
            const text = document.querySelector('tr[data-folders~="01"] td[data-column="printed"] .text');
            return [text.scrollHeight > text.clientHeight, text.scrollWidth <= text.clientWidth];""")
        self.assertEqual(box, [True, True])
        # A long calls.txt, unfolded, is there whole, as the file has it.
        row = self.driver.find_element(By.CSS_SELECTOR, 'tr[data-folders~="01"]')
        row.find_element(By.TAG_NAME, 'summary').click()
        packed = row.find_element(By.CSS_SELECTOR, 'details[data-packed]')
        packed.find_element(By.TAG_NAME, 'summary').click()
        shown = WebDriverWait(self.driver, 10).until(
            lambda driver: packed.find_element(By.TAG_NAME, 'pre').get_attribute('textContent'))
        with open(os.path.join(folder, '01', 'calls.txt'), encoding='utf-8') as f:
            self.assertEqual(shown, f.read())

    def test_the_docs_page(self):
        """docs/matrix.html on its own, as a checkout has it: what docs/matrix.json says, laid out alike."""
        records = self.open(DOCS, 'matrix.html')
        self.check_loads_alone(records)
        cells = self.cells()
        self.assertEqual({folder for folders, *_ in cells for folder in folders}, set(records))
        for folders, column, kind, text, *_ in cells:
            for name in folders:
                self.assertEqual((text, kind), (records[name]['cells'][column], records[name]['kinds'][column]))
        self.check_colours()
        self.check_layout('docs-page')


if __name__ == '__main__':
    unittest.main()
