#!/usr/bin/env python3
# The store's live page in headless Chromium on the simulated MPC: kvo-host serves the store from
# the NVMe drive on the sandbox's loopback, and two browser windows watch it. The page loads, a
# click on Refresh fills the catalog, Install opens the drive picker over it, the status lines
# follow the store's through an install, its Apply + Restart and the restart of the store, and
# every item sits where the layout puts it. The same walk runs with the mouse and with the keyboard
# alone. The guards: raw requests the page must refuse, a page of another origin, another address
# that needs the token, and six tabs that still press. Tests wait for states, never for time.
#   store_page_test.py BUILD mouse|keyboard|guards     (inside kvo-sandbox with tests/browser/mpc.txt)
import functools
import http.server
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.action_builder import ActionBuilder
from selenium.webdriver.common.keys import Keys

BUILD = sys.argv.pop(1)
MODE = sys.argv.pop(1)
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

# What a screen reader hears of each control: its role, name, focus order and state.
CONTROLS = """
return Array.from(document.querySelectorAll('#screen [data-role=button],#screen [data-role=wheel],#screen [data-role=scroll]')).map(item => (
  { param: item.dataset.param, role: item.getAttribute('role'), name: item.getAttribute('aria-label'),
    tabindex: item.getAttribute('tabindex'), disabled: item.getAttribute('aria-disabled') === 'true' }));
"""

SLOT_TITLES = ['firstTitle', 'firstTitle+1', 'firstTitle+2', 'firstTitle+3', 'fifthTitle', 'sixthTitle']


class Host:
    """kvo-host serving the store's live page."""

    def __init__(self, where='127.0.0.1:0'):
        # Standard input stays open and empty, as a pipe from another program may: the page is served anyway.
        self.process = subprocess.Popen([BUILD + '/kvo-host', STORE, '--serve', where], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        first = self.process.stdout.readline()
        if 'serving http://' not in first:
            raise RuntimeError('kvo-host did not serve: ' + first)
        self.address = first.split('serving ', 1)[1].strip()
        self.url = self.address.split('?', 1)[0]
        self.port = int(self.url.rsplit(':', 1)[1].strip('/'))
        self.output = []
        threading.Thread(target=self.drain, daemon=True).start()
        # Only loopback exists here: no proxy of the machine's environment.
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def drain(self):
        for line in self.process.stdout:
            self.output.append(line)

    def get(self, path):
        return self.opener.open(self.url + path, timeout=30).read().decode()

    def token(self):
        page = self.get('')
        return page.split("const token = '", 1)[1].split("'", 1)[0]

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=PATIENCE)
        self.process.stdin.close()


def exchange(port, request, keep=False):
    """One raw request: (status, body), or (status, socket) with keep for a stream left open."""
    connection = socket.create_connection(('127.0.0.1', port), timeout=PATIENCE)
    connection.sendall(request.encode())
    answer = b''
    while b'\r\n\r\n' not in answer:
        chunk = connection.recv(65536)
        if not chunk:
            break
        answer += chunk
    head, _, body = answer.partition(b'\r\n\r\n')
    status = int(head.split(b' ', 2)[1])
    if keep:
        return status, connection
    length = next((int(line.split(b':', 1)[1]) for line in head.split(b'\r\n') if line.lower().startswith(b'content-length:')), 0)
    while len(body) < length:
        chunk = connection.recv(65536)
        if not chunk:
            break
        body += chunk
    connection.close()
    return status, body.decode()

def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = '/usr/bin/chromium'
    for argument in ['--headless=new', '--no-sandbox', '--disable-dev-shm-usage', '--no-proxy-server',
                     '--user-data-dir=' + tempfile.mkdtemp(prefix='kvo-chromium-'), '--window-size=1400,1100']:
        options.add_argument(argument)
    return webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options)


class PageReading:
    """Reading and acting on the page shown in self.driver of the store served by self.host."""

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

    def focused(self):
        return self.driver.execute_script("const e = document.activeElement; return e && e.dataset ? e.dataset.param || null : null;")

    def focus(self, param):
        """Tab from wherever the focus is until it reaches the control."""
        for _ in range(3 * len(self.layout)):
            if self.focused() == param:
                return
            ActionChains(self.driver).send_keys(Keys.TAB).perform()
        self.fail(f'Tab never reaches {param}')

    def keys(self, param, *keys):
        self.focus(param)
        for key in keys:
            ActionChains(self.driver).send_keys(key).perform()

    def press(self, param):
        """Once the page shows the button enabled: a click where the layout puts it, or its keys."""
        self.wait(lambda: self.state(param) == 'enabled', f'{param} enabled')
        if MODE == 'keyboard':
            # Enter and Space both press, as on any button.
            self.keys(param, Keys.SPACE if param in ('prepare', 'apply') else Keys.ENTER)
            return
        self.click(param)

    def click(self, param):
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
        path = f'{BUILD}/browser/{name if MODE == "mouse" else MODE + "-" + name}.png'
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



class StorePage(PageReading, unittest.TestCase):
    """The walk, with the mouse or with the keyboard alone (MODE)."""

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

    # ---- the page as a person uses it

    def control(self, param):
        return next((c for c in self.driver.execute_script(CONTROLS) if c['param'] == param), None)

    def test_1_page_shows_the_store_as_loaded(self):
        self.wait_text('statusLabel', 'Tap Refresh Store')
        self.wait_text('kitHeading', 'Genres')
        self.assertEqual(self.state('prepare'), 'disabled')
        self.expect_places()
        # Every control is in the focus order with the role and the name it shows.
        controls = self.driver.execute_script(CONTROLS)
        self.assertGreater(len(controls), 10)
        for c in controls:
            self.assertIn(c['role'], ('button', 'spinbutton', 'scrollbar'), c)
            self.assertEqual(c['tabindex'], '0', c)
            self.assertTrue(c['name'], c)
        self.assertEqual(self.control('refresh')['name'], 'Refresh Store')
        self.assertEqual((self.control('prepare')['name'], self.control('prepare')['disabled']), ('Install', True))
        if MODE == 'keyboard':
            # A dimmed button takes no press, and says so.
            self.keys('prepare', Keys.ENTER)
            self.wait(lambda: self.driver.find_element('id', 'notice').text == 'Install is not offered now', 'the refusal announced')
            self.assertEqual(self.text('statusLabel'), 'Tap Refresh Store')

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
        self.assertTrue(self.control('firstProduct')['name'].startswith('KVO Ferrow'), self.control('firstProduct'))
        if MODE == 'keyboard':
            # The redraws of the refresh changed the page around the focused button, not the button's focus.
            self.assertEqual(self.focused(), 'refresh')
            self.keys('catalogWheel', Keys.ARROW_DOWN)
            self.wait(lambda: self.text('pageLabel') not in (None, '1-6 of 7'), 'the wheel turned a line on')
            self.keys('catalogWheel', Keys.ARROW_UP)
            self.wait_text('pageLabel', '1-6 of 7')
            self.keys('catalogScroll', Keys.END)
            self.wait(lambda: self.text('pageLabel') not in (None, '1-6 of 7'), 'the scroll bar at its bottom')
            self.assertEqual(self.focused(), 'catalogScroll')
            self.keys('catalogScroll', Keys.HOME)
            self.wait_text('pageLabel', '1-6 of 7')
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
        # Nor does the keyboard reach them: they are out of the focus order while the picker covers them.
        self.assertEqual(self.control('refresh')['tabindex'], '-1')
        self.assertTrue(self.control('chooseDrive1')['name'].startswith('SD card'), self.control('chooseDrive1'))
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


FOREIGN_PAGE = """<!doctype html><title>another site</title><script>
window.results = [];
const store = 'http://127.0.0.1:PORT';
fetch(store + '/press?name=refresh', { method: 'POST', mode: 'no-cors' })
  .then(() => results.push('blind press sent'), () => results.push('blind press failed'));
fetch(store + '/press?name=refresh', { method: 'POST', headers: { 'X-Kvo-Token': 'guessed' } })
  .then(r => results.push('press answered ' + r.status), () => results.push('press refused'));
fetch(store + '/screen.txt').then(r => r.text()).then(t => results.push('read ' + t), () => results.push('read refused'));
</script>"""


class Guards(PageReading, unittest.TestCase):
    """What the page refuses, and what it still does with many tabs open."""

    @classmethod
    def setUpClass(cls):
        cls.host = Host()
        cls.driver = browser()
        cls.layout = json.loads(cls.host.get('layout.json'))

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.host.stop()

    def test_1_raw_requests(self):
        port, token = self.host.port, self.host.token()
        own = f'127.0.0.1:{port}'

        def post(target, origin='http://' + own, key=token, extra=''):
            return (f'POST {target} HTTP/1.1\r\nHost: {own}\r\n' + (f'Origin: {origin}\r\n' if origin else '')
                    + (f'X-Kvo-Token: {key}\r\n' if key else '') + (extra or 'Content-Length: 0\r\n') + 'Connection: close\r\n\r\n')

        def get(target, host=own, extra=''):
            return f'GET {target} HTTP/1.1\r\nHost: {host}\r\n{extra}Connection: close\r\n\r\n'

        elsewhere = 'requests from other sites are refused\n'
        not_own = 'a press must come from the store\'s own page\n'
        wheel = 'a wheel turns by a whole number of steps from -64 to 64, not 0\n'
        position = 'a scroll position is a number from 0 to 1\n'
        cases = [
            ('the screen at its own address', get('/screen.txt'), 200, None),
            ('a foreign Host (DNS rebinding)', get('/screen.txt', host=f'rebound.example:{port}'), 403, 'this page answers only at its own address\n'),
            ('another port in the Host', get('/screen.txt', host=f'127.0.0.1:{port + 1}'), 403, 'this page answers only at its own address\n'),
            ('no Host', f'GET /screen.txt HTTP/1.0\r\n\r\n', 403, 'this page answers only at its own address\n'),
            ('a read by another site', get('/screen.txt', extra='Sec-Fetch-Site: cross-site\r\n'), 403, elsewhere),
            ('a stream for another origin', get('/events', extra='Origin: http://rebound.example\r\n'), 403, elsewhere),
            ('a press without Origin or token', post('/press?name=refresh', origin=None, key=None), 403, not_own),
            ('a press from a foreign Origin', post('/press?name=refresh', origin='http://rebound.example'), 403, elsewhere),
            ('a press without the token', post('/press?name=refresh', key=None), 403, not_own),
            ('a press with a wrong token', post('/press?name=refresh', key='0' * len(token)), 403, not_own),
            ('a preflight from another site', f'OPTIONS /press HTTP/1.1\r\nHost: {own}\r\nOrigin: http://rebound.example\r\n'
             'Access-Control-Request-Method: POST\r\nConnection: close\r\n\r\n', 403, elsewhere),
            ('a huge body', post('/press?name=refresh', extra='Content-Length: 400000000\r\n'), 413, 'these requests take no body\n'),
            ('a chunked body', post('/press?name=refresh', extra='Transfer-Encoding: chunked\r\n'), 413, 'these requests take no body\n'),
            ('steps past the int range', post('/wheel?name=catalogWheel&steps=2147483648'), 400, wheel),
            ('the smallest int as steps', post('/wheel?name=catalogWheel&steps=-2147483648'), 400, wheel),
            ('65 steps', post('/wheel?name=catalogWheel&steps=65'), 400, wheel),
            ('no steps', post('/wheel?name=catalogWheel&steps=0'), 400, wheel),
            ('steps with a fraction', post('/wheel?name=catalogWheel&steps=1.5'), 400, wheel),
            ('steps with a space', post('/wheel?name=catalogWheel&steps=%201'), 400, wheel),
            ('a position above 1', post('/scroll?name=catalogScroll&position=1.5'), 400, position),
            ('a negative position', post('/scroll?name=catalogScroll&position=-0.5'), 400, position),
            ('a position in exponent form', post('/scroll?name=catalogScroll&position=1e-3'), 400, position),
            ('a position that is not a number', post('/scroll?name=catalogScroll&position=nan'), 400, position),
            ('a wheel turned as a button', post('/press?name=catalogWheel'), 400, 'catalogWheel is not a button\n'),
            ('a press on a dimmed button', post('/press?name=prepare'), 409, 'prepare is not offered now\n'),
            ('a press on an unknown control', post('/press?name=nothing'), 400, 'no control is named "nothing"\n'),
        ]
        for name, request, status, body in cases:
            with self.subTest(name):
                got = exchange(port, request)
                self.assertEqual(got[0], status, got)
                if body is not None:
                    self.assertEqual(got[1], body)
        # None of them reached the store.
        self.assertEqual(self.store_status()[0], 'Tap Refresh Store')

    def test_2_streams_beyond_the_cap_are_refused_and_presses_still_answer(self):
        port, token = self.host.port, self.host.token()
        stream = f'GET /events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n'
        streams = []
        try:
            while len(streams) < 64:
                status, connection = exchange(port, stream, keep=True)
                if status != 200:
                    connection.close()
                    break
                streams.append(connection)
            self.assertEqual(status, 503)
            self.assertGreater(len(streams), 1)
            got = exchange(port, f'POST /scroll?name=catalogScroll&position=1 HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n'
                                 f'Origin: http://127.0.0.1:{port}\r\nX-Kvo-Token: {token}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n')
            self.assertEqual(got, (204, ''))
            self.assertEqual(exchange(port, f'GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n')[0], 200)
        finally:
            for connection in streams:
                connection.close()

    def test_3_a_page_of_another_origin_neither_presses_nor_reads(self):
        folder = tempfile.mkdtemp(prefix='kvo-foreign-')
        with open(os.path.join(folder, 'index.html'), 'w') as page:
            page.write(FOREIGN_PAGE.replace('PORT', str(self.host.port)))
        handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=folder)
        server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            self.driver.get(f'http://127.0.0.1:{server.server_address[1]}/index.html')
            self.wait(lambda: len(self.driver.execute_script('return window.results || []')) == 3, 'the foreign page\'s three tries')
            results = self.driver.execute_script('return window.results')
            self.assertIn('press refused', results)
            self.assertIn('read refused', results)
            # The blind press reached the server, which refused it.
            self.wait(lambda: any('refused POST /press: requests from other sites are refused' in l for l in self.host.output),
                      'the blind press refused')
            # A name that resolves to loopback, as a rebound one does, gets nothing from the page.
            with open('/etc/hosts') as hosts:
                name = next(n for n in hosts.readline().split()[1:] if n != 'localhost')
            self.driver.get(f'http://{name}:{self.host.port}/screen.txt')
            self.assertIn('this page answers only at its own address', self.driver.page_source)
            self.assertEqual(self.store_status()[0], 'Tap Refresh Store')
        finally:
            server.shutdown()

    def test_4_another_address_needs_the_printed_token(self):
        other = Host('0.0.0.0:0')
        try:
            self.assertIn('?token=', other.address)
            token = other.address.split('?token=', 1)[1]
            own = f'127.0.0.1:{other.port}'
            self.wait(lambda: any('open to other machines' in l for l in other.output), 'the warning')
            needs = 'this page needs the address kvo-host printed, with its token\n'
            cases = [
                ('the page without the token', '/', own, 403, needs),
                ('the screen with a wrong token', '/screen.txt?token=' + '0' * len(token), own, 403, needs),
                ('the page with the token', '/?token=' + token, own, 200, None),
                ('an address literal of this machine', '/screen.txt?token=' + token, f'127.0.0.2:{other.port}', 200, None),
                ('a name', '/screen.txt?token=' + token, f'rebound.example:{other.port}', 403, 'this page answers only at its own address\n'),
            ]
            for name, target, host, status, body in cases:
                with self.subTest(name):
                    got = exchange(other.port, f'GET {target} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n')
                    self.assertEqual(got[0], status, got)
                    if body is not None:
                        self.assertEqual(got[1], body)
            # The printed address works in a browser: the page streams with the token.
            self.driver.get(other.address.replace('0.0.0.0', '127.0.0.1'))
            self.wait_text('statusLabel', 'Tap Refresh Store')
        finally:
            other.stop()

    def test_5_six_tabs_still_press(self):
        handles = []
        for _ in range(6):
            self.driver.switch_to.new_window('tab')
            self.driver.get(self.host.url)
            self.wait(lambda: self.driver.find_element('id', 'link').text == 'live', 'the tab live')
            self.wait_text('statusLabel', 'Tap Refresh Store')
            handles.append(self.driver.current_window_handle)
        self.press('refresh')
        self.wait_text('statusLabel', 'Store catalog refreshed')
        for handle in handles:
            self.driver.switch_to.window(handle)
            self.wait_text('pageLabel', '1-6 of 7')


if __name__ == '__main__':
    cases = unittest.defaultTestLoader.loadTestsFromTestCase(Guards if MODE == 'guards' else StorePage)
    result = unittest.TextTestRunner(verbosity=2).run(cases)
    sys.exit(0 if result.wasSuccessful() else 1)
