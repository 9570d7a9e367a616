"""The page against okavin serve --demo (with a database, for the charts): the readings grid changing
between passes, Rescan listing the demo nodes, the chosen node's charts, the keyboard alone, times in
the browser's own zone, and the phone's width."""

import datetime
import re
import shutil
import tempfile
import zoneinfo

from harness import Browser, By, PageTest, Serve, main, wait_until
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

# Five hours and 45 minutes from UTC: a page that shows UTC, or the machine's zone, cannot pass.
ZONE = "Asia/Kathmandu"
DEMO_NODES = ["1", "2", "3", "4", "5", "6", "7", "8", "9", "a", "b", "c", "1b"]


class DemoPage(PageTest):
    @classmethod
    def setUpClass(cls):
        cls.workdir = cls.keep(tempfile.mkdtemp(prefix="okavin-page-"), shutil.rmtree)
        cls.service = cls.keep(Serve(["--demo", "--poll", "1", "--scan-every", "0", "--db",
                                      cls.workdir + "/readings.db"], cls.workdir), Serve.stop)
        cls.browser = cls.keep(Browser(env={"TZ": ZONE}), Browser.quit)

    def test_the_grid_shows_the_demo_readings_and_they_change_between_passes(self):
        self.open_page()
        labels = [f"ADDR:{a:x}" for a in range(1, 10)]
        six_digits = re.compile(r"^[0-9]{6}$")

        def all_read():
            cells = self.browser.cells()
            ok = list(cells) == labels and all(six_digits.match(v) and s == "answered" for v, s in cells.values())
            return cells if ok else None

        first = wait_until("nine demo nodes read", all_read)
        later = wait_until("the readings change", lambda: (c := all_read()) and c != first and c, limit=10)
        # The demo's counters count up: no reading goes back.
        for label in labels:
            self.assertGreaterEqual(int(later[label][0]), int(first[label][0]), label)
        self.browser.wait_text("pass-time", r"^Last pass ended ")

    def test_rescan_lists_the_demo_nodes(self):
        self.open_page()
        self.assertEqual(self.browser.text("scan-time"), "No Check active has run yet.")
        # A loaded machine can hold the service past a probe: the page then says which verdicts could
        # not be judged, and the scan is asked again.
        for attempt in range(3):
            self.browser.by_id("rescan").click()
            if attempt == 0:
                self.answer_dialog(token=self.service.token)  # the first write asks for the token
            self.browser.wait_text("scan-verdict", r"^Check active done: ", limit=40)
            if self.browser.text("scan-not-judged") == "Not judged: ff (no frame follows the one to ff).":
                break
        listed = [b.text for b in self.browser.driver.find_elements(By.CSS_SELECTOR, "#scan-present button")]
        self.assertEqual(listed, DEMO_NODES)
        self.browser.wait_text("scan-time", rf"^Last Check active: .*, {len(DEMO_NODES)} answered\.$")
        self.assertEqual(self.browser.text("scan-not-judged"), "Not judged: ff (no frame follows the one to ff).")
        # The verdict came through the event stream too, into the log of operations.
        self.browser.wait_text("verdicts", rf"Check active: {len(DEMO_NODES)} answered")
        # A node of the list is chosen by its button.
        self.browser.driver.find_element(By.CSS_SELECTOR, "#scan-present li:last-child button").click()
        self.browser.wait_text("node-title", r"^Node 1b$")

    def test_the_chosen_node_has_its_charts_from_the_history(self):
        self.open_page()
        wait_until("a few passes in the database", lambda: len(self.browser.cells()) == 9, 20)
        self.choose("2")
        for chart in ("chart-hour", "chart-day"):
            summary = self.browser.wait_text(chart + "-text", r"^(\d+) readings? from (\d{6}) to (\d{6})$")
            self.assertLessEqual(int(summary.group(2)), int(summary.group(3)), chart)
            # Read in one step: the chart is drawn anew as readings come, which would leave an element
            # found first and read after stale.
            path = self.browser.driver.execute_script(
                "const p = document.querySelector(arguments[0]); return p ? p.getAttribute('d') : ''",
                f"#{chart} path.reading")
            points = re.findall(r"[ML]([\d.]+),([\d.]+)", path)
            self.assertGreaterEqual(len(points), 1, chart)
            xs = [float(x) for x, _ in points]
            self.assertEqual(xs, sorted(xs), chart + ": points out of time order")
        # The live readings go on into the hour's chart.
        count = int(self.browser.wait_text("chart-hour-text", r"^(\d+) readings?").group(1))
        self.browser.wait_text("chart-hour-text", rf"^(?!{count} )\d+ readings?", limit=25)

    def test_the_keyboard_alone_chooses_a_node_and_backs_out_of_a_write(self):
        self.open_page()
        wait_until("the grid", lambda: len(self.browser.cells()) == 9)
        driver = self.browser.driver
        driver.execute_script("document.activeElement.blur()")
        keys = lambda *k: ActionChains(driver).send_keys(*k).perform()
        active = lambda: driver.switch_to.active_element

        def tab_to(attribute, value, presses):
            for _ in range(presses):
                keys(Keys.TAB)
                if active().get_attribute(attribute) == value:
                    return
            self.fail(f"{presses} presses of Tab do not reach [{attribute}={value}]")

        tab_to("data-address", "1", 10)
        keys(Keys.ENTER)
        self.browser.wait_text("node-title", r"^Node 1$")
        self.assertEqual(active().get_attribute("aria-pressed"), "true")
        tab_to("id", "relay-on", 20)
        keys(Keys.ENTER)
        wait_until("the dialog opens", self.dialog_open, 5)
        self.assertEqual(active().get_attribute("id"), "ask-token", "the token field does not have the focus")
        keys(Keys.ESCAPE)
        wait_until("Escape closes the dialog", lambda: not self.dialog_open(), 5)
        self.browser.wait_text("verdict", r"^Relay on, node 1: cancelled, nothing was sent\.$")
        # Every control of the page has a name a screen reader can say.
        unnamed = self.browser.driver.execute_script("""
            return [...document.querySelectorAll('input, select')].filter(e => !e.labels.length).map(e => e.id)
              .concat([...document.querySelectorAll('button')].filter(e => !e.textContent.trim()).map(e => e.id));""")
        self.assertEqual(unnamed, [])

    def test_times_are_in_the_browsers_zone(self):
        self.open_page()
        self.choose("3")
        self.browser.by_id("relay-on").click()
        self.answer_dialog(token=self.service.token)
        self.browser.wait_text("verdict", r"^Relay on, node 3: (answered|no answer|not judged)")
        entry = self.browser.driver.find_element(By.CSS_SELECTOR, "#verdicts li time")
        utc = datetime.datetime.fromisoformat(entry.get_attribute("datetime").replace("Z", "+00:00"))
        local = utc.astimezone(zoneinfo.ZoneInfo(ZONE))
        # The browser's locale picks the clock's form; the zone is what is checked.
        self.assertIn(entry.text, {local.strftime("%H:%M:%S"), local.strftime("%I:%M:%S %p").lstrip("0")})

    def test_a_phone_wide_page_needs_no_sideways_scrolling(self):
        try:
            self.browser.driver.set_window_size(390, 844)
            self.open_page("#5")
            wait_until("the grid", lambda: len(self.browser.cells()) == 9)
            self.browser.wait_text("chart-day-text", r"readings? from")
            width = self.browser.driver.execute_script("return document.documentElement.clientWidth")
            self.assertLessEqual(width, 390)
            scroll = self.browser.driver.execute_script("return document.documentElement.scrollWidth")
            self.assertLessEqual(scroll, width, "the page is wider than the phone")
            # The grid keeps Polling data's three across, and its values are whole.
            tops = {c.location["y"] for c in self.browser.driver.find_elements(By.CSS_SELECTOR, "#readings .cell")}
            self.assertEqual(len(tops), 3)
            for value in self.browser.driver.find_elements(By.CSS_SELECTOR, "#readings .value"):
                self.assertLessEqual(value.get_property("scrollWidth"), value.get_property("clientWidth") + 1)
        finally:
            self.browser.driver.set_window_size(1280, 800)


if __name__ == "__main__":
    main()
