"""The page against okavin serve on okavin-nodes, whose bus monitor tells what went on the wire: a
write without the token asks for it and sends nothing; relay on and off send their frames and the page
shows the verdict; the simulator stopping and starting again shows in the line's banner."""

import re
import shutil
import tempfile
import time

from harness import Browser, By, Nodes, PageTest, Serve, main, wait_until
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
        cls.workdir = cls.keep(tempfile.mkdtemp(prefix="okavin-page-"), shutil.rmtree)
        cls.link = cls.workdir + "/bus"
        # A test starts the simulator again: whichever runs at the end is stopped.
        cls.nodes = Nodes(cls.link)
        cls.keep(cls, lambda c: c.nodes.stop())
        # No --db: the charts show what came since the page opened, and the page never asks for history.
        cls.service = cls.keep(Serve(["--com1", cls.link, "--poll", "1", "--scan-every", "0"], cls.workdir), Serve.stop)
        cls.browser = cls.keep(Browser(), Browser.quit)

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

    def test_the_banner_tells_the_line_going_down_and_coming_back(self):
        self.open_page()
        wait_until("node 5 answered", lambda: self.browser.cells().get("ADDR:5", ("", ""))[1] == "answered")
        self.assertEqual(self.nodes.stop(), 0)
        stopped = time.monotonic()
        self.browser.wait_text("line", r"^Line down: \S+ at 9600 baud: .+", limit=5)
        print(f"line-down banner {time.monotonic() - stopped:.1f} s after the simulator stopped")
        states = {state for _, state in self.browser.cells().values()}
        self.assertEqual(states, {"stale"})

        type(self).nodes = Nodes(self.link)
        started = time.monotonic()
        self.browser.wait_text("line", r"^Line up: ", limit=10)
        print(f"the banner cleared {time.monotonic() - started:.1f} s after the simulator started again")
        wait_until("fresh readings", lambda: self.browser.cells().get("ADDR:5", ("", ""))[1] == "answered", 20)


if __name__ == "__main__":
    main()
