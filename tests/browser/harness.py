"""The page in a real browser: okavin serve and okavin-nodes as child processes, and Debian's headless
Chromium driven through chromedriver by selenium. Everything listens on 127.0.0.1 only, on ports the
programs pick themselves. Chromium and chromedriver are found on PATH, or where OKAVIN_CHROMIUM and
OKAVIN_CHROMEDRIVER say; never a downloaded browser."""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

OKAVIN = os.environ.get("OKAVIN_BIN", "build/okavin")
OKAVIN_NODES = os.environ.get("OKAVIN_NODES_BIN", "build/okavin-nodes")


# A time as the page shows it, in the browser's locale: the clock alone for today, with the date before
# it for another day (a test that runs across midnight).
SHOWN_TIME = r"(?:\S+, )?\d\d?:\d\d:\d\d(?: [AP]M)?"


def wait_until(what, check, limit=20.0, every=0.05):
    """Waits until check() gives something true and returns it; fails the test after `limit` s."""
    end = time.monotonic() + limit
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() >= end:
            raise AssertionError(f"not within {limit} s: {what}")
        time.sleep(every)


class Output:
    """What a child writes on one pipe, collected by a thread so that the pipe never fills."""

    def __init__(self, pipe):
        self._text = ""
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self._thread.start()

    def _read(self, pipe):
        for line in iter(pipe.readline, ""):
            with self._lock:
                self._text += line
        pipe.close()

    def text(self):
        with self._lock:
            return self._text


def start(argv):
    """A child in a session of its own, so that nothing of the test's terminal reaches it, and ended
    with SIGTERM when the test's process ends whichever way (setpriv, from util-linux, sets that and
    then runs it in its place)."""
    return subprocess.Popen(["setpriv", "--pdeathsig", "TERM", "--", *argv], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)


def stop(process, sig=signal.SIGTERM):
    if process.poll() is None:
        process.send_signal(sig)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Nodes:
    """okavin-nodes on a pty of its own behind a link, with its bus monitor read as it comes."""

    MONITOR_LINE = re.compile(r"\s*[0-9.]+ ms  ((?:[0-9a-f]{2} )*[0-9a-f]{2})  .*")

    def __init__(self, link):
        self.link = link
        self.process = start([OKAVIN_NODES, "--link", link])
        self.pty = self.process.stdout.readline().strip()
        self.monitor = Output(self.process.stderr)
        if not self.pty:
            self.stop()
            raise AssertionError("okavin-nodes did not start: " + self.monitor.text())

    def heard(self):
        """The bytes heard so far, in order, each followed by a blank: a frame that a loaded machine
        split over two monitor lines reads whole here."""
        return "".join(m.group(1) + " " for m in map(self.MONITOR_LINE.fullmatch, self.monitor.text().splitlines()) if m)

    def stop(self):
        stop(self.process)
        self.process.stdout.close()
        return self.process.returncode


class Serve:
    """okavin serve on 127.0.0.1, a port of its own choosing, with a token file of its own."""

    def __init__(self, args, workdir, port=0):
        self.args, self.workdir = args, workdir
        self.token_file = os.path.join(workdir, "token")
        self.process = start([OKAVIN, "serve", *args, "--http", f"127.0.0.1:{port}", "--token-file", self.token_file])
        self.log = Output(self.process.stderr)
        try:
            found = wait_until("okavin serve listens",
                               lambda: re.search(r"listening on http://127\.0\.0\.1:(\d+)/", self.log.text())
                               or self.process.poll() is not None)
            if self.process.poll() is not None:
                raise AssertionError("okavin serve ended: " + self.log.text())
            self.url = f"http://127.0.0.1:{found.group(1)}/"
            with open(self.token_file) as f:
                self.token = f.read().strip()
        except BaseException:
            stop(self.process)
            raise

    def stop(self):
        stop(self.process)
        return self.process.returncode

    def again(self):
        """The same service started anew on the same port (and token), once this one has stopped."""
        return Serve(self.args, self.workdir, int(self.url.rsplit(":", 1)[1].strip("/")))


def find_program(setting, names):
    path = os.environ.get(setting)
    if path:
        return path
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    raise AssertionError(f"{names[0]} is not on PATH (Debian: apt-get install chromium chromium-driver "
                         f"python3-selenium; ./dev setup installs them), or set {setting}")


def ending_with_us(program, folder):
    """A script in `folder` that runs `program` so that it ends when this test's process does, for
    the programs selenium starts itself (chromedriver, and Chromium under it)."""
    script = os.path.join(folder, os.path.basename(program))
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nexec setpriv --pdeathsig KILL -- "{program}" "$@"\n')
    os.chmod(script, 0o700)
    return script


class Browser:
    """Headless Chromium with a fresh profile, its console and network logs kept."""

    def __init__(self, width=1280, height=800, env=None, lang="en-GB"):
        self.profile = tempfile.mkdtemp(prefix="okavin-chromium-")
        try:
            self._start(width, height, env, lang)
        except BaseException:
            if getattr(self, "driver", None):
                self.driver.quit()
            shutil.rmtree(self.profile, ignore_errors=True)
            raise

    def _start(self, width, height, env, lang):
        # The wrappers, and Chromium's own temporary files, live in the profile, which goes at the end.
        wrappers, temporary = os.path.join(self.profile, "bin"), os.path.join(self.profile, "tmp")
        os.mkdir(wrappers)
        os.mkdir(temporary)
        options = webdriver.ChromeOptions()
        options.binary_location = ending_with_us(find_program("OKAVIN_CHROMIUM", ["chromium", "chromium-browser"]),
                                                 wrappers)
        for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + self.profile, f"--window-size={width},{height}", "--lang=" + lang]:
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium's sandbox refuses root; users are not root
        options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        service = Service(executable_path=ending_with_us(find_program("OKAVIN_CHROMEDRIVER", ["chromedriver"]), wrappers),
                          env=dict(os.environ, TMPDIR=temporary, **(env or {})))
        self.driver = webdriver.Chrome(service=service, options=options)
        self.driver.set_window_size(width, height)

    def quit(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    def by_id(self, element_id):
        return self.driver.find_element(By.ID, element_id)

    def text(self, element_id):
        return self.by_id(element_id).text

    def wait_text(self, element_id, pattern, limit=20.0):
        """Waits until the element's text matches `pattern` (a regular expression); the match."""
        return wait_until(f"#{element_id} says /{pattern}/ (it says {self.text(element_id)!r})",
                          lambda: re.search(pattern, self.text(element_id)), limit)

    def cells(self):
        """The readings grid as shown: address label -> (the six characters, the state)."""
        shown = {}
        for button in self.driver.find_elements(By.CSS_SELECTOR, "#readings .cell"):
            addr, value, state = (button.find_element(By.CLASS_NAME, c).text for c in ("addr", "value", "state"))
            shown[addr] = (value, state)
        return shown

    def details(self):
        """What each cell says in words under its state: address label -> the sentence."""
        return {b.find_element(By.CLASS_NAME, "addr").text: b.find_element(By.CLASS_NAME, "detail").text
                for b in self.driver.find_elements(By.CSS_SELECTOR, "#readings .cell")}

    def requests(self):
        """Every URL the page asked for since the last call (Chrome's performance log)."""
        urls = []
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message["method"] == "Network.requestWillBeSent":
                urls.append(message["params"]["request"]["url"])
        return urls

    def console(self):
        return self.driver.get_log("browser")


class PageTest(unittest.TestCase):
    """A test of the page: after each one, the page asked nothing of any other host and its console
    holds no error beyond those the test itself provoked (a wrong token is a 401 on the network)."""

    browser = None
    service = None

    def setUp(self):
        # A service from before the list of recent verdicts answers the page's ask for it with a 404,
        # which the page takes for "none" and Chromium logs as an error.
        self.expected_errors = [re.compile(r"/api/v1/verdicts\?\S* .*404")]
        self.asked = []
        self.browser.requests()
        self.browser.console()

    def requests(self):
        """Every URL the page has asked for during this test."""
        self.asked += self.browser.requests()
        return self.asked

    def expect_console_error(self, pattern):
        self.expected_errors.append(re.compile(pattern))

    def tearDown(self):
        others = [u for u in self.requests() if not (u.startswith(self.service.url) or u.startswith("data:"))]
        self.assertEqual(others, [], "the page asked another host")
        errors = [e["message"] for e in self.browser.console() if e["level"] == "SEVERE"]
        unexpected = [m for m in errors if not any(p.search(m) for p in self.expected_errors)]
        self.assertEqual(unexpected, [], "errors in the page's console")

    # ---- What an operator does.
    def open_page(self, fragment=""):
        # Through a blank page: from the same page, a URL that differs only in its hash would not load
        # the page again.
        self.browser.driver.get("about:blank")
        self.browser.driver.get(self.service.url + fragment)
        self.browser.driver.execute_script("sessionStorage.clear()")
        self.browser.wait_text("line", r"^Line up: ")

    def choose(self, address_hex):
        field = self.browser.by_id("choose-address")
        field.clear()
        field.send_keys(address_hex + "\n")
        self.browser.wait_text("node-title", rf"^Node {address_hex}$")

    def keys(self, *keys):
        ActionChains(self.browser.driver).send_keys(*keys).perform()

    def focused(self):
        """The id of the element that has the keyboard focus."""
        return self.browser.driver.switch_to.active_element.get_attribute("id")

    def dialog_open(self):
        return self.browser.driver.execute_script("return document.getElementById('ask').open")

    def answer_dialog(self, token=None, ok=True):
        """Answers the confirmation; with `token`, types it first (the dialog must be asking for it),
        without, the dialog must not be asking for one."""
        wait_until("the dialog opens", self.dialog_open, 5)
        field = self.browser.by_id("ask-token")
        self.assertEqual(field.is_displayed(), token is not None, "the dialog asks for the token" if token is None
                         else "the dialog does not ask for the token")
        if token is not None:
            field.send_keys(token)
        self.browser.by_id("ask-ok" if ok else "ask-cancel").click()
        wait_until("the dialog closes", lambda: not self.dialog_open(), 5)


def main():
    unittest.main(verbosity=2)


__all__ = ["SHOWN_TIME", "Browser", "Nodes", "PageTest", "Serve", "WebDriverException", "WebDriverWait", "By", "Keys", "main",
           "wait_until", "stop"]
