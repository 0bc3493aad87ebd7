#!/usr/bin/env python3
"""The admin port's console in a real browser (Chromium, driven by Selenium).

Starts the server with --admin, puts to a few queues and opens the console:
the queues and their counts, the charts' data moving with more puts, a
message full of markup and bytes that are not text shown as text (nothing
runs), a purge that empties the queue on disk, and the token: asked for,
a wrong one refused, the right one let in. No error may reach the browser's
console. Leaves a screenshot at --screenshot.

Exit status 77 (skipped) when Chromium, its driver or Selenium is missing.
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

SKIP = 77
CHROMIUM = shutil.which('chromium') or shutil.which('chromium-browser')
DRIVER = shutil.which('chromedriver')
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None


class Server:
    """The real program on loopback, with an admin port."""

    def __init__(self, binary, directory, extra=()):
        self.directory = directory
        os.makedirs(directory, exist_ok=True)
        self.process = subprocess.Popen(
            [binary, '--headless', '--bind', '127.0.0.1', '--port', '0', '--dir', directory,
             '--admin', '127.0.0.1:0', '--body-data', *extra],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.port = self.admin = None
        deadline = time.time() + 15
        while time.time() < deadline and not (self.port and self.admin):
            line = self.process.stdout.readline().decode(errors='replace')
            if not line:
                break
            if m := re.match(r'queueserver listening on 127\.0\.0\.1:(\d+)', line):
                self.port = int(m.group(1))
            if m := re.match(r'queueserver admin listening on 127\.0\.0\.1:(\d+)', line):
                self.admin = int(m.group(1))
        if not (self.port and self.admin):
            self.stop()
            raise RuntimeError('the server did not start')

    def request(self, method, target, body=b''):
        """One request with exact bytes; the response body."""
        with socket.create_connection(('127.0.0.1', self.port), timeout=10) as s:
            head = b'%s %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: %d\r\n\r\n' % (
                method, target, len(body))
            s.sendall(head + body)
            data = b''
            while chunk := s.recv(65536):
                data += chunk
        return data.split(b'\r\n\r\n', 1)[1]

    def put(self, name, data):
        answer = self.request(b'GET', b'/type=put&name=%s&data=%s' % (name, data))
        assert b'"state":1' in answer, answer

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ('--headless=new', '--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu',
                 '--window-size=1280,1500', '--lang=en-US', '--no-first-run',
                 '--disable-extensions', '--disable-background-networking'):
        options.add_argument(flag)
    options.set_capability('goog:loggingPrefs', {'browser': 'ALL'})
    return webdriver.Chrome(service=Service(DRIVER), options=options)


def wait_for(driver, what, condition, timeout=15):
    try:
        return WebDriverWait(driver, timeout, poll_frequency=0.2).until(lambda d: condition(d))
    except Exception as e:
        raise AssertionError('timed out waiting for ' + what) from e


def row_counts(driver):
    """{name shown: waiting} from the queue table."""
    # Read in one step: the table is redrawn every two seconds.
    return dict(driver.execute_script(
        "return Array.from(document.querySelectorAll('#queues tbody tr'),"
        " (tr) => [tr.cells[0].textContent, tr.cells[1].textContent]);"))


def chart_sum(driver, dataset):
    return driver.execute_script(
        "const c = Chart.getChart(document.getElementById('rates'));"
        "return c ? c.data.datasets[arguments[0]].data.reduce((a, b) => a + b, 0) : -1;", dataset)


def errors_in(driver):
    return [entry for entry in driver.get_log('browser') if entry['level'] == 'SEVERE']


def check_console(binary, run, screenshot):
    server = Server(binary, os.path.join(run, 'open'))
    driver = browser()
    try:
        for name, count in ((b'alpha', 3), (b'beta', 1), (b'gamma', 5), (b'\xb6\xd3\xc1\xd0', 2)):
            for i in range(count):
                server.put(name, b'm%d' % i)
        # A body of markup, quotes and bytes that are not text (the GBK
        # character 队 among them).
        evil = (b'<script>window.__ran=1</script>"\'<img src=x onerror="window.__ran=2">'
                b'\xff\x80\x01\\ \xb6\xd3\xb6')
        assert b'"state":1' in server.request(b'PUT', b'/type=put&name=evil', evil)

        driver.get('http://127.0.0.1:%d/' % server.admin)
        want = {'alpha': '3', 'beta': '1', 'gamma': '5', 'evil': '1', '队列': '2'}
        wait_for(driver, 'the queue table', lambda d: row_counts(d) == want)
        assert driver.find_element(By.ID, 'login').get_attribute('hidden') is not None

        # The filter sends what is typed as GBK bytes.
        box = driver.find_element(By.ID, 'filter')
        for typed, rows in (('队', {'队列': '2'}), ('a', {'alpha': '3'}), ('€', {}), ('', want)):
            box.clear()
            box.send_keys(typed or ' ')
            if not typed:
                box.send_keys('\ue003')  # backspace: an input event with the box empty
            wait_for(driver, 'the rows for %r' % typed, lambda d: row_counts(d) == rows)

        # The charts: full history served, and growing with more puts.
        wait_for(driver, 'the first puts in the chart', lambda d: chart_sum(d, 0) >= 10)
        before = chart_sum(driver, 0)
        for i in range(20):
            server.put(b'beta', b'more%d' % i)
        wait_for(driver, 'more puts in the chart', lambda d: chart_sum(d, 0) >= before + 20)
        wait_for(driver, 'the new count of beta', lambda d: row_counts(d).get('beta') == '21')

        # The message shows as text, escapes and all, and runs nothing.
        driver.find_element(By.XPATH, "//table[@id='queues']//button[text()='evil']").click()
        data = wait_for(driver, 'the messages of evil', lambda d: d.find_elements(
            By.CSS_SELECTOR, '#messages li .data'))
        shown = data[0].text
        expected = ('<script>window.__ran=1</script>"\'<img src=x onerror="window.__ran=2">'
                    '\\xFF\\x80\\x01\\\\ 队\\xB6')
        assert shown == expected, repr(shown)
        assert driver.execute_script('return window.__ran') is None
        assert not driver.find_elements(By.CSS_SELECTOR, '#messages script, #messages img')
        # Looked at, not taken.
        assert b'"getpos":0' in server.request(b'GET', b'/type=see&name=evil')
        driver.execute_script('window.scrollTo(0, 0)')
        driver.save_screenshot(screenshot)

        # Purge, behind a confirmation: the queue is gone from the disk.
        queue_dir = os.path.join(server.directory, 'data', 'gamma')
        assert os.path.isdir(queue_dir)
        driver.find_element(By.XPATH, "//table[@id='queues']//button[text()='gamma']").click()
        wait_for(driver, 'gamma opened', lambda d: d.find_element(By.ID, 'queue-name').text == 'gamma'
                 and d.find_elements(By.CSS_SELECTOR, '#messages li'))
        driver.find_element(By.ID, 'queue-purge').click()
        alert = wait_for(driver, 'the confirmation', lambda d: d.switch_to.alert)
        assert 'gamma' in alert.text
        alert.accept()
        wait_for(driver, 'the purge', lambda d: 'deleted' in d.find_element(By.ID, 'queue-note').text)
        assert not os.path.exists(queue_dir)
        assert b'"putpos":0,"getpos":0' in server.request(b'GET', b'/type=see&name=gamma')
        wait_for(driver, 'gamma gone from the table', lambda d: 'gamma' not in row_counts(d))

        # A delete never comes from a plain GET, nor without the console's header.
        for method, headers in (('GET', {'X-Queue-Console': '1'}), ('POST', {})):
            request = urllib.request.Request('http://127.0.0.1:%d/del?name_hex=616c706861' %
                                             server.admin, method=method, headers=headers)
            try:
                urllib.request.urlopen(request, timeout=5)
                raise AssertionError('a delete by %s %s was done' % (method, headers))
            except urllib.error.HTTPError as e:
                assert e.code in (403, 405), e.code
        assert os.path.isdir(os.path.join(server.directory, 'data', 'alpha'))

        errors = errors_in(driver)
        assert not errors, errors
    finally:
        driver.quit()
        server.stop()


def check_token(binary, run):
    token_file = os.path.join(run, 'token')
    with open(token_file, 'w') as f:
        f.write('s3cret-Token\n')
    os.chmod(token_file, 0o600)
    server = Server(binary, os.path.join(run, 'guarded'), ['--auth-token-file', token_file])
    driver = browser()
    try:
        server.request(b'GET', b'/type=put&name=kept&data=x&auth=s3cret-Token')
        # Without the token the data endpoints refuse.
        try:
            urllib.request.urlopen('http://127.0.0.1:%d/queues' % server.admin, timeout=5)
            raise AssertionError('/queues answered without the token')
        except urllib.error.HTTPError as e:
            assert e.code == 401, e.code
        driver.get('http://127.0.0.1:%d/' % server.admin)
        wait_for(driver, 'the token prompt', lambda d: d.find_element(By.ID, 'login').is_displayed())
        assert not driver.find_element(By.ID, 'main').is_displayed()
        field = driver.find_element(By.ID, 'token')
        field.send_keys('wrong-token')
        driver.find_element(By.ID, 'token-ok').click()
        wait_for(driver, 'the refusal', lambda d: 'refused' in d.find_element(By.ID, 'login-error').text)
        assert not driver.find_element(By.ID, 'main').is_displayed()
        assert driver.execute_script("return sessionStorage.length") == 0
        field.send_keys('s3cret-Token')
        driver.find_element(By.ID, 'token-ok').click()
        wait_for(driver, 'the queues behind the token', lambda d: row_counts(d) == {'kept': '1'})
        assert driver.execute_script(
            "return sessionStorage.getItem('queueserver-console-token')") == 's3cret-Token'
        # Kept for the tab: a reload does not ask again.
        driver.refresh()
        wait_for(driver, 'the queues after a reload', lambda d: row_counts(d) == {'kept': '1'})
        assert not driver.find_element(By.ID, 'login').is_displayed()
        errors = errors_in(driver)
        assert not errors, errors
    finally:
        driver.quit()
        server.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--server', required=True)
    parser.add_argument('--screenshot', required=True)
    args = parser.parse_args()
    if not (CHROMIUM and DRIVER and webdriver):
        print('skipped: chromium, chromedriver or python3-selenium is missing')
        return SKIP
    run = tempfile.mkdtemp(prefix='qs-console-')
    try:
        started = time.time()
        check_console(args.server, run, args.screenshot)
        check_token(args.server, run)
        print('console checks passed in %.1f s; screenshot: %s' % (time.time() - started,
                                                                   args.screenshot))
        return 0
    finally:
        shutil.rmtree(run, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
