"""The page against okavin serve on okavin-nodes, whose bus monitor tells what went on the wire: a
write without the token asks for it and sends nothing; relay on and off send their frames and the page
shows the verdict; the simulator stopping and starting again shows in the line's banner."""

import re
import shutil
import signal
import tempfile
import time

from harness import SHOWN_TIME, Browser, By, Keys, Nodes, PageTest, Serve, main, wait_until
from selenium.webdriver.support.ui import Select


def frame(address, command, data=b""):
    """A node frame as the monitor tells its bytes: STX, address, command, length, data, ETX, check."""
    body = bytes([0x02, address, command, len(data)]) + data + b"\x03"
    check = 0
    for byte in body:
        check ^= byte
    return "".join(f"{byte:02x} " for byte in body + bytes([check]))


RELAY_ON_5 = frame(5, 0x25)
RELAY_OFF_5 = frame(5, 0x26)


class NodesPage(PageTest):
    @classmethod
    def setUpClass(cls):
        # Class clean-ups, not tearDownClass: they run also when a later step of the set-up fails. The
        # simulator and the service are looked up when they run: tests start them again.
        cls.workdir = tempfile.mkdtemp(prefix="okavin-page-")
        cls.addClassCleanup(shutil.rmtree, cls.workdir, ignore_errors=True)
        cls.link = cls.workdir + "/bus"
        cls.nodes = Nodes(cls.link)
        cls.addClassCleanup(lambda: cls.nodes.stop())
        # No --db: the charts show what came since the page opened, and the page never asks for history.
        cls.service = Serve(["--com1", cls.link, "--poll", "1", "--scan-every", "0"], cls.workdir)
        cls.addClassCleanup(lambda: cls.service.stop())
        cls.browser = Browser()
        cls.addClassCleanup(cls.browser.quit)

    def test_a_write_without_the_token_asks_for_it_and_sends_nothing(self):
        self.open_page()
        self.choose("5")
        heard_before = len(self.nodes.heard())
        self.browser.by_id("relay-on").click()
        wait_until("the dialog opens", self.dialog_open, 5)
        self.assertTrue(self.browser.by_id("ask-token").is_displayed(), "the dialog does not ask for the token")
        self.browser.by_id("ask-cancel").click()
        self.browser.wait_text("verdict", r"^Relay on, node 5: cancelled, nothing was sent\.$")
        self.assertEqual([u for u in self.requests() if "/relay" in u], [], "the page asked before it had the token")

        # A wrong token: the service refuses it, the page says so plainly and keeps nothing.
        self.expect_console_error(r"/api/v1/nodes/5/relay .*401")
        self.browser.by_id("relay-on").click()
        wait_until("the dialog opens", self.dialog_open, 5)
        self.browser.by_id("ask-token").send_keys("0" * 64)
        self.browser.by_id("ask-ok").click()
        self.browser.wait_text("ask-error", r"^Wrong token: the service did not take it, and nothing was sent to the bus\.")
        self.assertTrue(self.dialog_open())
        self.assertIsNone(self.browser.driver.execute_script("return sessionStorage.getItem('okavin-token')"))
        # The verdict line behind the dialog says the same: nothing anywhere says it was sent.
        self.browser.wait_text("verdict", r"^Relay on, node 5: wrong token, nothing was sent to the bus\.$")
        said = self.browser.driver.execute_script("return document.body.innerText")
        self.assertEqual(re.findall(r"(?<!nothing was )\bsent\b.{0,20}", said), [])
        self.browser.by_id("ask-cancel").click()
        self.browser.wait_text("verdict", r"cancelled, nothing was sent\.$")

        time.sleep(1.0)  # a frame would be on the monitor by now: the passes go on meanwhile
        heard = self.nodes.heard()[heard_before:]
        self.assertIn(frame(5, 0x21), heard, "the monitor heard no pass meanwhile")
        self.assertNotIn(RELAY_ON_5, heard)

    def operate(self, click, name, node, token=None, question=None):
        """Clicks, answers the confirmation and waits for the verdict, asking again only where the
        service itself says it could not judge it. The verdict's words, and what the monitor has heard
        since the last click."""
        for _ in range(3):
            heard_before = len(self.nodes.heard())
            click()
            wait_until("the dialog opens", self.dialog_open, 5)
            if question is not None:
                self.assertEqual(self.browser.text("ask-text"), question)
            self.answer_dialog(token=token)
            token = None
            self.writes += 1
            shown = self.browser.wait_text("verdict", rf"^{re.escape(name)}, node {node}: (answered|no answer|not judged)", 20)
            if shown.group(1) != "not judged":
                break
        self.assertRegex(self.browser.text("verdict"), rf"^{re.escape(name)}, node {node}: {shown.group(1)} \(\d+ looks?\)$")
        return shown.group(1), lambda: self.nodes.heard()[heard_before:]

    def test_relay_on_and_off_send_their_frames_and_show_the_verdict(self):
        self.open_page()
        self.choose("5")
        self.writes = 0
        # The token is asked for once: the second write only asks for confirmation.
        for button, name, sent, token in (("relay-on", "Relay on", RELAY_ON_5, self.service.token),
                                          ("relay-off", "Relay off", RELAY_OFF_5, None)):
            verdict, heard = self.operate(self.browser.by_id(button).click, name, "5", token)
            self.assertEqual(verdict, "answered")
            wait_until(f"the monitor hears {sent}", lambda: sent in heard(), 5)
            self.browser.wait_text("verdicts", rf"{name}, node 5: answered")
        # The token lives in this tab's sessionStorage only: never in localStorage or a URL.
        driver = self.browser.driver
        self.assertEqual(driver.execute_script("return sessionStorage.getItem('okavin-token')"), self.service.token)
        self.assertEqual(driver.execute_script("return localStorage.length"), 0)
        asked = self.requests()
        self.assertEqual(len([u for u in asked if u.endswith("/api/v1/nodes/5/relay")]), self.writes, asked)
        self.assertEqual([u for u in asked if self.service.token in u], [])

    def test_each_form_sends_its_frame_and_shows_the_verdict(self):
        self.open_page()
        self.browser.driver.execute_script("sessionStorage.setItem('okavin-token', arguments[0])", self.service.token)
        self.writes = 0
        cases = [  # node, the fields filled, the button, what the dialog asks, the verdict's name, the frame, the verdict
            ("5", {"preset-value": "123456"}, "#preset-form button", 'Send node 5 the value "123456" (Preset)?',
             "Preset 123456", frame(5, 0x22, b"123456"), "answered"),
            ("5", {"divider-value": "000010"}, "#divider-form button", 'Send node 5 the value "000010" (Set devider)?',
             "Set devider 000010", frame(5, 0x24, b"000010"), "answered"),
            ("5", {}, "#reset", "Reset node 5?", "Reset node", frame(5, 0x23), "answered"),
            ("5", {"setup-count": "1", "setup-debounce": "1", "setup-delay": "3"}, "#setup-form button",
             "Send node 5 the setup: count down, loop auto, de-bounce on, power on continue, control delay 3?",
             "Setup", frame(5, 0x27, bytes([0x01 | 0x04 | 0x30])), "answered"),
            ("20", {}, "#relay-on", "Switch the relay of node 20 on?", "Relay on", frame(0x20, 0x25), "no answer"),
        ]
        for node, fields, button, question, name, sent, want in cases:
            with self.subTest(name=name, node=node):
                self.choose(node)
                for field, value in fields.items():
                    element = self.browser.by_id(field)
                    if element.tag_name == "select":
                        Select(element).select_by_value(value)
                    else:
                        element.clear()
                        element.send_keys(value)
                click = self.browser.driver.find_element(By.CSS_SELECTOR, button).click
                verdict, heard = self.operate(click, name, node, question=question)
                self.assertEqual(verdict, want)
                wait_until(f"the monitor hears {sent}", lambda: sent in heard(), 5)

    def assert_all_stale(self, why):
        """Every cell is stale and says why, and what it was: here every node answered with a reading."""
        self.assertEqual({state for _, state in self.browser.cells().values()}, {"stale"})
        for label, detail in self.browser.details().items():
            self.assertRegex(detail, rf"^{re.escape(why)}; last read {SHOWN_TIME}: answered, [0-9]{{6}}$", label)

    def test_the_banner_tells_the_line_going_down_and_coming_back(self):
        self.open_page()
        wait_until("node 5 answered", lambda: self.browser.cells().get("ADDR:5", ("", ""))[1] == "answered")
        self.assertEqual(self.nodes.stop(), 0)
        stopped = time.monotonic()
        self.browser.wait_text("line", r"^Line down: \S+ at 9600 baud: .+", limit=5)
        print(f"line-down banner {time.monotonic() - stopped:.1f} s after the simulator stopped")
        self.assert_all_stale("the line is down")

        type(self).nodes = Nodes(self.link)
        started = time.monotonic()
        self.browser.wait_text("line", r"^Line up: ", limit=10)
        print(f"the banner cleared {time.monotonic() - started:.1f} s after the simulator started again")
        wait_until("fresh readings", lambda: self.browser.cells().get("ADDR:5", ("", ""))[1] == "answered", 20)

    def test_the_service_gone_turns_every_cell_stale_until_it_is_back(self):
        self.open_page("#5")
        wait_until("nine nodes answered", lambda: len(c := self.browser.cells()) == 9 and
                   {s for _, s in c.values()} == {"answered"})
        # Each try the page makes meanwhile is an error in its console: the stopping service refuses
        # new streams (503), and then nothing listens.
        self.expect_console_error(r"/api/v1/events .*(ERR_CONNECTION_REFUSED|503)")
        self.assertEqual(self.service.stop(), 0)
        self.browser.wait_text("line", r"^No connection to the service: trying again…$", limit=5)
        self.assert_all_stale("no connection to the service")
        self.assertRegex(self.browser.text("node-polled"), r"^Polling data: stale, no connection to the service; last read .+: answered, [0-9]{6}\.$")

        type(self).service = self.service.again()
        self.browser.wait_text("line", r"^Line up: ", limit=10)
        wait_until("fresh readings", lambda: {s for _, s in self.browser.cells().values()} == {"answered"})
        self.assertEqual(set(self.browser.details().values()), {""})
        self.browser.wait_text("node-polled", r"^Polling data: answered, [0-9]{6} at ")

    def test_a_service_gone_silent_is_taken_for_gone(self):
        # Stopped, the service keeps its connections open and says nothing, as behind a pulled cable:
        # only the page's own watch on the stream, which hears from the service every 15 s, finds it.
        self.open_page()
        wait_until("node 5 answered", lambda: self.browser.cells().get("ADDR:5", ("", ""))[1] == "answered")
        self.service.process.send_signal(signal.SIGSTOP)
        try:
            self.browser.wait_text("line", r"^No connection to the service: trying again…$", limit=30)
            self.assert_all_stale("no connection to the service")
        finally:
            self.service.process.send_signal(signal.SIGCONT)
        self.browser.wait_text("line", r"^Line up: ", limit=30)
        wait_until("fresh readings", lambda: {s for _, s in self.browser.cells().values()} == {"answered"}, 20)

    def test_enter_cancels_a_destructive_write_and_focus_returns_to_its_button(self):
        self.open_page()
        self.choose("5")
        driver = self.browser.driver
        heard_before = len(self.nodes.heard())
        for stored in (False, True):
            with self.subTest(token_stored=stored):
                if stored:
                    driver.execute_script("sessionStorage.setItem('okavin-token', arguments[0])", self.service.token)
                self.browser.by_id("reset").send_keys(Keys.ENTER)
                wait_until("the dialog opens", self.dialog_open, 5)
                self.assertEqual(self.browser.text("ask-text"), "Reset node 5?")
                if not stored:
                    self.assertEqual(self.focused(), "ask-token")
                    self.keys(self.service.token)
                else:
                    self.assertEqual(self.focused(), "ask-cancel")
                self.keys(Keys.ENTER)
                wait_until("Enter closes the dialog", lambda: not self.dialog_open(), 5)
                self.browser.wait_text("verdict", r"^Reset node, node 5: cancelled, nothing was sent\.$")
                self.assertEqual(self.focused(), "reset")
        # A relay can be switched back: there Enter is OK, and the focus returns once the verdict came.
        self.browser.by_id("relay-on").send_keys(Keys.ENTER)
        wait_until("the dialog opens", self.dialog_open, 5)
        self.assertEqual(self.focused(), "ask-ok")
        self.keys(Keys.ENTER)
        self.browser.wait_text("verdict", r"^Relay on, node 5: (answered|no answer|not judged)")
        self.assertEqual(self.focused(), "relay-on")
        time.sleep(1.0)  # a frame would be on the monitor by now
        heard = self.nodes.heard()[heard_before:]
        self.assertIn(RELAY_ON_5, heard)
        self.assertNotIn(frame(5, 0x23), heard, "Enter reset the node")


if __name__ == "__main__":
    main()
