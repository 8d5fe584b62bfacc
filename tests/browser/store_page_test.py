#!/usr/bin/env python3
# The store's live page in headless Chromium on the simulated MPC: kvo-host serves the store from
# the NVMe drive on the sandbox's loopback, and two browser windows watch it. The page loads, a
# click on Refresh fills the catalog, Install opens the drive picker over it, the status lines
# follow the store's through an install, its Apply + Restart and the restart of the store, and
# every item sits where the layout puts it. Tests wait for states, never for time.
#   store_page_test.py BUILD        (inside kvo-sandbox with tests/browser/mpc.txt)
import json
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.actions.action_builder import ActionBuilder

BUILD = sys.argv.pop(1)
STORE = '/nvme/VST2 Plugins/KVO - VST - Benchbazaar/kvo_store.so'
# Long enough for a loaded machine; a passing run never waits it out.
PATIENCE = 120
SCREEN = (1280, 800)

# Every item the picture places: parameter, role, state, label text and rectangle in screen units.
ITEMS = """
const svg = document.querySelector('#screen svg');
if (!svg) return null;
const origin = svg.getBoundingClientRect(), scale = 1280 / origin.width;
return Array.from(svg.querySelectorAll('[data-param]')).map(item => {
  const box = item.querySelector('rect.box').getBoundingClientRect();
  return { param: item.dataset.param, role: item.dataset.role, state: item.dataset.state || '',
           text: item.dataset.role === 'label' ? item.textContent : '',
           x: (box.left - origin.left) * scale, y: (box.top - origin.top) * scale,
           width: box.width * scale, height: box.height * scale };
});
"""

SLOT_TITLES = ['firstTitle', 'firstTitle+1', 'firstTitle+2', 'firstTitle+3', 'fifthTitle', 'sixthTitle']


class Host:
    """kvo-host serving the store's live page."""

    def __init__(self):
        self.process = subprocess.Popen([BUILD + '/kvo-host', STORE, '--serve', '127.0.0.1:0'], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        first = self.process.stdout.readline()
        if 'serving http://' not in first:
            raise RuntimeError('kvo-host did not serve: ' + first)
        self.url = first.split('serving ', 1)[1].strip()
        self.output = []
        threading.Thread(target=self.drain, daemon=True).start()
        # Only loopback exists here: no proxy of the machine's environment.
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def drain(self):
        for line in self.process.stdout:
            self.output.append(line)

    def get(self, path):
        return self.opener.open(self.url + path, timeout=30).read().decode()

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=PATIENCE)


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = '/usr/bin/chromium'
    for argument in ['--headless=new', '--no-sandbox', '--disable-dev-shm-usage', '--no-proxy-server',
                     '--user-data-dir=' + tempfile.mkdtemp(prefix='kvo-chromium-'), '--window-size=1400,1100']:
        options.add_argument(argument)
    return webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options)


class StorePage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = Host()
        cls.driver = browser()
        cls.driver.get(cls.host.url)
        cls.main = cls.driver.current_window_handle
        # A second viewer of the same store.
        cls.driver.switch_to.new_window('window')
        cls.driver.get(cls.host.url)
        cls.second = cls.driver.current_window_handle
        cls.driver.switch_to.window(cls.main)
        cls.layout = json.loads(cls.host.get('layout.json'))

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.host.stop()

    # ---- reading the page

    def items(self):
        return self.driver.execute_script(ITEMS) or []

    def item(self, param, role):
        return next((i for i in self.items() if i['param'] == param and i['role'] == role), None)

    def text(self, param):
        found = self.item(param, 'label')
        return None if found is None else found['text']

    def state(self, param):
        found = self.item(param, 'button')
        return None if found is None else found['state']

    def status(self):
        return [self.text('statusLabel'), self.text('statusLabel+1'), self.text('statusLabel+2')]

    def store_status(self):
        """The status lines as kvo-host's screen text reads them."""
        line = next(l for l in self.host.get('screen.txt').splitlines() if l.startswith('status: '))
        return json.loads('[' + line[len('status: '):].replace('" "', '", "') + ']')

    def wait(self, condition, what):
        deadline = time.monotonic() + PATIENCE
        while not condition():
            if time.monotonic() > deadline:
                page = {i['param']: i['text'] or i['state'] for i in self.items() if i['text'] or i['state']}
                self.fail('no ' + what + ' by the deadline; the store shows:\n' + self.host.get('screen.txt')
                          + 'the page (picture ' + str(self.driver.execute_script("return document.getElementById('screen').dataset.generation"))
                          + ') shows:\n' + json.dumps(page, indent=1) + '\nkvo-host printed:\n' + ''.join(self.host.output))
            time.sleep(0.05)

    def wait_text(self, param, expected):
        self.wait(lambda: self.text(param) == expected, f'{param} "{expected}"')

    # ---- acting on it

    def place(self, param, role):
        return next(p for p in self.layout if p['parameter'] == param and p['role'] == role)

    def press(self, param):
        """A click where the layout puts the button, once the page shows it enabled."""
        self.wait(lambda: self.state(param) == 'enabled', f'{param} enabled')
        box = self.place(param, 'button')
        origin = self.driver.execute_script("const r = document.getElementById('screen').getBoundingClientRect(); return [r.left, r.top];")
        pointer = ActionBuilder(self.driver)
        pointer.pointer_action.move_to_location(int(origin[0] + box['x'] + box['width'] // 2), int(origin[1] + box['y'] + box['height'] // 2))
        pointer.pointer_action.click()
        pointer.perform()

    # ---- checks

    def expect_places(self):
        """Every item the page shows sits on a rectangle the layout gives its parameter and role."""
        items = self.items()
        self.assertGreater(len(items), 50)
        for item in items:
            boxes = [p for p in self.layout if p['parameter'] == item['param'] and p['role'] == item['role']]
            self.assertTrue(any(all(abs(item[k] - b[k]) <= 1 for k in ('x', 'y', 'width', 'height')) for b in boxes),
                            f"{item['param']} ({item['role']}) at {item} is on no place of the layout")

    def expect_status_follows_store(self):
        self.wait(lambda: self.status() == self.store_status(), 'page status equal to the store\'s')

    def expect_screenshot(self, name):
        path = f'{BUILD}/browser/{name}.png'
        self.assertTrue(self.driver.save_screenshot(path))
        with open(path, 'rb') as png:
            header = png.read(24)
        self.assertEqual(header[:8], b'\x89PNG\r\n\x1a\n')
        width, height = struct.unpack('>II', header[16:24])
        self.assertGreaterEqual((width, height), SCREEN, 'the screenshot holds the whole screen')
        self.expect_places()

    def in_second_viewer(self, check):
        self.driver.switch_to.window(self.second)
        try:
            check()
        finally:
            self.driver.switch_to.window(self.main)

    # ---- the page as a person uses it

    def test_1_page_shows_the_store_as_loaded(self):
        self.wait_text('statusLabel', 'Tap Refresh Store')
        self.wait_text('kitHeading', 'Genres')
        self.assertEqual(self.state('prepare'), 'disabled')
        self.expect_places()

    def test_2_refresh_fills_the_catalog(self):
        self.press('refresh')
        self.wait_text('pageLabel', '1-6 of 7')
        self.wait(lambda: [self.text(t) for t in SLOT_TITLES] == ['KVO Ferrow', 'KVO Velbo', 'Pell Racks', 'KVO Drovik', 'Kessa', 'Ostrel'],
                  'the first six products in catalog order')
        self.wait_text('statusLabel', 'Store catalog refreshed')
        self.expect_status_follows_store()
        # Three lines of two, in reading order.
        titles = [self.item(t, 'label') for t in SLOT_TITLES]
        for line in range(3):
            left, right = titles[2 * line], titles[2 * line + 1]
            self.assertEqual(left['y'], right['y'])
            self.assertLess(left['x'] + left['width'], right['x'])
            if line > 0:
                self.assertGreater(left['y'], titles[2 * line - 2]['y'] + titles[2 * line - 2]['height'])
        # The first product is selected: its tile carries the selection, its panel the details.
        self.wait_text('selectedLabel', 'KVO Ferrow')
        selection, tile = self.item('selectedRow', 'selection'), self.item('firstProduct', 'button')
        self.assertEqual([selection[k] for k in ('x', 'y', 'width', 'height')], [tile[k] for k in ('x', 'y', 'width', 'height')])
        self.assertIsNotNone(self.item('catalogScroll', 'scroll'), 'seven products scroll')
        self.expect_screenshot('catalog')
        self.in_second_viewer(lambda: self.wait_text('firstTitle+1', 'KVO Velbo'))

    def test_3_install_opens_the_drive_picker(self):
        self.press('firstProduct')
        self.wait_text('installedLabel', 'Available')
        self.press('prepare')
        self.wait_text('drivePageLabel', '1-2 of 2')
        self.wait(lambda: self.text('driveName1') == 'SD card', 'the SD card on the second row')
        self.assertIsNotNone(self.item('chooseDrive0', 'button'))
        self.assertIsNone(self.item('chooseDrive2', 'button'), 'only occupied rows are drawn')
        # The catalog's controls are not offered under the picker: a click there lands on the overlay.
        self.assertEqual(self.driver.execute_script(
            "const r = document.querySelector('#screen [data-param=refresh] rect.box').getBoundingClientRect();"
            "return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2).closest('[data-param=refresh]') === null;"), True)
        rows = [self.item(f'chooseDrive{i}', 'button') for i in range(2)]
        self.assertLess(rows[0]['y'] + rows[0]['height'], rows[1]['y'])
        self.expect_screenshot('drive-picker')

    def test_4_status_follows_the_store_through_an_install_and_its_restart(self):
        self.press('chooseDrive1')
        self.wait(lambda: self.item('drivePageLabel', 'label') is None, 'the picker closed')
        self.wait(lambda: self.state('apply') == 'enabled', 'Apply + Restart offered')
        self.wait_text('driveTargetLabel', 'Drive: SD card')
        self.expect_status_follows_store()
        restarts = sum('restarted' in line for line in self.host.output)
        self.press('apply')
        self.wait(lambda: sum('restarted' in line for line in self.host.output) > restarts, 'a restart of the store')
        self.wait_text('statusLabel', 'Tap Refresh Store')
        self.press('refresh')
        self.wait_text('statusLabel', 'Store catalog refreshed')
        self.wait_text('installedLabel', '2.1.0 installed')
        self.expect_status_follows_store()
        self.in_second_viewer(lambda: self.wait_text('installedLabel', '2.1.0 installed'))


if __name__ == '__main__':
    unittest.main(argv=sys.argv[:1], verbosity=2)
