"""The matrix's page in a real browser: Debian's Chromium, headless, through Selenium and Debian's
chromedriver (nothing downloaded). One browser for all the checks: starting it is most of the cost."""
import json
import os
import shutil
import tempfile
import unittest
import urllib.parse

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

from helpers import (ASSERTION, COMPLETE_8, EXACT, GIF_FAILED_32, GIF_FAILED_SAVES, ROOT, STOPPED_32,
                     STOPPED_SAVES, TEST_BITMAP, make_configuration, read_json, run_matrix)
from report import names

# Where the screenshot stays: CTest names the test's own folder.
OUTPUT = os.environ.get('TEST_OUTPUT_DIR', os.path.join(ROOT, 'build', 'page-browser-test'))
MARKUP = '<b>&"x'
USERS_WINE = f'/opt/{MARKUP}/bin/wine'
CHROMIUM_FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                  '--disable-background-networking', '--disable-component-update', '--disable-sync',
                  '--window-size=1366,768']


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = '/usr/bin/chromium'
    for flag in CHROMIUM_FLAGS + [f'--user-data-dir={profile}']:
        options.add_argument(flag)
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL', 'performance': 'ALL'})
    # The driver named by its path: Selenium Manager does not run, nothing is fetched.
    return webdriver.Chrome(service=Service(executable_path='/usr/bin/chromedriver'), options=options)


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
    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)
        self.driver = browser(os.path.join(self.work, 'profile'))
        self.addCleanup(self.driver.quit)

    def open(self, folder):
        """Loads the page from disk; returns the records of its matrix.json by folder."""
        self.driver.get_log('performance')  # what earlier pages asked for
        self.driver.get('file://' + urllib.parse.quote(os.path.join(folder, 'index.html')))
        return {r['folder']: r for r in read_json(folder)['configurations']}

    def check_loads_alone(self, folder):
        """No console errors; nothing asked of anything outside the folder; every link and image there."""
        self.assertEqual([entry for entry in self.driver.get_log('browser') if entry['level'] == 'SEVERE'], [])
        inside = 'file://' + urllib.parse.quote(folder) + '/'
        asked = [json.loads(entry['message'])['message'] for entry in self.driver.get_log('performance')]
        # What the page asked for: the browser's own pages ask for theirs.
        page = self.driver.current_url
        urls = [m['params']['request']['url'] for m in asked
                if m['method'] == 'Network.requestWillBeSent' and m['params'].get('documentURL') == page]
        self.assertIn(page, urls)
        self.assertGreater(len(urls), 1)
        for url in urls:
            self.assertTrue(url.startswith(inside), url)
        # Read in one script: a round trip each would be most of the test's time.
        links, images = self.driver.execute_script(
            'return [Array.from(document.links, a => a.href),'
            ' Array.from(document.images, i => [i.src, i.complete && i.naturalWidth > 0])]')
        self.assertTrue(links)
        for url in links:
            self.assertTrue(url.startswith(inside), url)
            self.assertTrue(os.path.isfile(urllib.parse.unquote(url[len('file://'):])), url)
        self.assertTrue(images)
        for url, shown in images:
            self.assertTrue(url.startswith(inside), url)
            self.assertTrue(shown, url)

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
        self.check_loads_alone(folder)
        os.makedirs(OUTPUT, exist_ok=True)
        self.driver.set_window_size(1366, 768)
        self.driver.save_screenshot(os.path.join(OUTPUT, 'matrix-page.png'))

        with self.subTest('each cell says what the JSON says'):
            cells = self.cells()
            self.assertEqual({folder for folders, *_ in cells for folder in folders}, set(records))
            for folders, column, kind, text, changed, _ in cells:
                for name in folders:
                    self.assertEqual((text, kind), (records[name]['cells'][column], records[name]['kinds'][column]))
                self.assertFalse(changed)
            kinds = {kind for _, _, kind, *_ in cells}
            self.assertTrue({'exact', 'failed at the save', 'stopped here', 'not reached', 'did not run'} <= kinds, kinds)
            legend = self.driver.find_element(By.ID, 'legend').text
            for kind in kinds:
                self.assertIn(f'kind-{kind.replace(" ", "-")}', self.driver.page_source)
            self.assertIn('did not run', legend)

        with self.subTest('names that are markup show as text'):
            body = self.driver.find_element(By.TAG_NAME, 'body').text
            self.assertIn(USERS_WINE, body)
            self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, 'td b, summary b, li b, h3 b'), [])

        with self.subTest('a row unfolds to its configurations and their evidence'):
            row = self.driver.find_element(By.CSS_SELECTOR, 'tr[data-folders]')
            links = row.find_elements(By.CSS_SELECTOR, 'ul.members a')

            def visible():
                return [link.text for link in links
                        if self.driver.execute_script('return arguments[0].checkVisibility()', link)]

            self.assertEqual(visible(), [])
            row.find_element(By.TAG_NAME, 'summary').click()
            self.assertTrue(row.find_element(By.TAG_NAME, 'details').get_attribute('open'))
            self.assertEqual(visible()[:3], ['calls', 'output', 'standard error'])

        with self.subTest('the differences between Wines, down to the call'):
            differences = self.driver.find_element(By.ID, 'differences').text
            self.assertIn('GdipSaveImageToFile %TEMP%\\ant.gif: GenericError(1) → Ok(0)', differences)

        with self.subTest('against an earlier run, exactly the changed cells are marked'):
            earlier = os.path.join(self.work, 'earlier')
            shutil.copytree(folder, earlier)
            document = read_json(earlier)
            changed = document['configurations'][1]
            changed['cells']['#2 GIF'] = 'failed at the save: GenericError(1)'
            changed['cells']['exit'] = '0'
            document['configurations'][2]['cells']['#0 PNG'] = '999 B exact'
            with open(os.path.join(earlier, 'matrix.json'), 'w', encoding='utf-8') as f:
                json.dump(document, f)
            expected = {(changed['folder'], '#2 GIF', 'failed at the save: GenericError(1)'),
                        (changed['folder'], 'exit', '0'),
                        (document['configurations'][2]['folder'], '#0 PNG', '999 B exact')}
            self.assertEqual(run_matrix(folder, TEST_BITMAP, '--against', os.path.join(earlier, 'matrix.json'))[0], 1)
            records = self.open(folder)
            self.check_loads_alone(folder)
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


if __name__ == '__main__':
    unittest.main()
