"""The page against okavin serve --demo (with a database, for the charts): the readings grid changing
between passes, Rescan listing the demo nodes, the chosen node's charts, the keyboard alone, times in
the browser's own zone, and the phone's width."""

import datetime
import json
import re
import shutil
import tempfile
import time
import urllib.error
import urllib.request
import zoneinfo

from harness import SHOWN_TIME, Browser, By, PageTest, Serve, main, wait_until
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

# Five hours and 45 minutes from UTC: a page that shows UTC, or the machine's zone, cannot pass.
ZONE = "Asia/Kathmandu"
DEMO_NODES = ["1", "2", "3", "4", "5", "6", "7", "8", "9", "a", "b", "c", "1b"]


class DemoPage(PageTest):
    @classmethod
    def setUpClass(cls):
        # Class clean-ups, not tearDownClass: they run also when a later step of the set-up fails.
        cls.workdir = tempfile.mkdtemp(prefix="okavin-page-")
        cls.addClassCleanup(shutil.rmtree, cls.workdir, ignore_errors=True)
        with open(cls.workdir + "/names", "w") as names:
            names.write('8 "Pump house" m3\n')
        cls.service = Serve(["--demo", "--poll", "1", "--scan-every", "0", "--db", cls.workdir + "/readings.db",
                             "--store-every", "0", "--names", cls.workdir + "/names"], cls.workdir)
        cls.addClassCleanup(cls.service.stop)
        cls.browser = Browser(env={"TZ": ZONE})
        cls.addClassCleanup(cls.browser.quit)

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

    def test_a_named_node_shows_its_name(self):
        self.open_page("#8")
        self.browser.wait_text("node-title", r"^Node 8 \(Pump house\)$")
        names = lambda: {b.find_element(By.CLASS_NAME, "addr").text: b.find_element(By.CLASS_NAME, "name").text
                         for b in self.browser.driver.find_elements(By.CSS_SELECTOR, "#readings .cell")}
        shown = wait_until("the grid", lambda: (n := names()) and len(n) == 9 and n)
        self.assertEqual({a: n for a, n in shown.items() if n}, {"ADDR:8": "Pump house"})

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
        # A node of the list is chosen by its button. 1b is not polled: the page says so, what Check
        # active found, and offers every operation all the same.
        self.browser.driver.find_element(By.CSS_SELECTOR, "#scan-present li:last-child button").click()
        self.browser.wait_text("node-title", r"^Node 1b$")
        self.assertEqual(self.browser.text("node-polled"), "Not polled by this service: no readings.")
        self.browser.wait_text("node-scan", r"^Last Check active \(.+\): answered\.$")
        self.browser.wait_text("chart-hour-text", r"^No readings: this service does not poll this node\.$")
        unusable = self.browser.driver.execute_script("""
            return [...document.querySelectorAll('#node-body button, #node-body input, #node-body select')]
              .filter(e => e.disabled || !e.checkVisibility()).map(e => e.id || e.name);""")
        self.assertEqual(unusable, [])
        self.assertEqual(len(self.browser.driver.find_elements(By.CSS_SELECTOR, "#node-body fieldset")), 5)
        for node, polled, found in (("2", r"^Polling data: answered, [0-9]{6} at ", "answered"),
                                    ("20", r"^Not polled by this service: no readings\.$", "no answer"),
                                    ("ff", r"^Not polled", "not judged: no frame follows the one to ff")):
            self.choose(node)
            self.assertRegex(self.browser.text("node-polled"), polled, node)
            self.assertRegex(self.browser.text("node-scan"), rf"^Last Check active \(.+\): {found}\.$", node)

    def test_the_chosen_node_has_its_charts_from_the_history(self):
        self.open_page()
        wait_until("a few passes in the database", lambda: len(self.browser.cells()) == 9, 20)
        self.choose("2")
        for chart in ("chart-hour", "chart-day"):
            # Read in one step: the chart is drawn anew as readings come, which would leave an element
            # found first and read after stale.
            summary, path, times, values = wait_until(f"{chart} drawn", lambda: self.chart(chart))
            first, last, lowest, highest = (int(v) for v in summary.group(3, 4, 5, 6))
            self.assertLessEqual(lowest, min(first, last), chart)
            self.assertGreaterEqual(highest, max(first, last), chart)
            # The words under the chart name what its axes show: the span's two ends, top and bottom.
            self.assertEqual(list(summary.group(1, 2)), times, chart)
            self.assertEqual(values, sorted({f"{highest:06}", f"{lowest:06}"}, reverse=True), chart)
            points = re.findall(r"[ML]([\d.]+),([\d.]+)", path)
            self.assertGreaterEqual(len(points), 1, chart)
            xs = [float(x) for x, _ in points]
            self.assertEqual(xs, sorted(xs), chart + ": points out of time order")
        # The live readings go on into the hour's chart.
        count = int(self.browser.wait_text("chart-hour-text", r"^(\d+) readings?").group(1))
        self.browser.wait_text("chart-hour-text", rf"^(?!{count} )\d+ readings?", limit=25)

    SUMMARY = re.compile(r"^\d+ readings? from (.+) to (.+): first (\d{6}), last (\d{6}), lowest (\d{6}), highest (\d{6})$")

    def chart(self, chart):
        """A chart as drawn, read at once: the summary's match, the path, the time and value labels."""
        text, path, times, values = self.browser.driver.execute_script("""
            const svg = document.getElementById(arguments[0]), p = svg.querySelector('path.reading');
            const texts = (s) => [...svg.querySelectorAll(s)].map((e) => e.textContent);
            return [document.getElementById(arguments[0] + '-text').textContent, p ? p.getAttribute('d') : '',
                    texts('text.axis.time'), texts('text.axis:not(.time)')];""", chart)
        summary = self.SUMMARY.match(text)
        return summary and (summary, path, times, values)

    def test_the_charts_carry_dates_where_their_span_passes_midnight(self):
        driver = self.browser.driver
        if (now := datetime.datetime.now(datetime.timezone.utc)).minute == 59 and now.second > 40:
            time.sleep(21)  # the zone below puts the page just past midnight: not just before one
        now = datetime.datetime.now(datetime.timezone.utc)
        try:
            # Zones where it is now just past midnight (the hour's chart passes it) and past noon (it
            # does not); the day's chart always passes one.
            for local_hour, hour_dated in ((0, True), (12, False)):
                offset = (local_hour - now.hour) % 24
                offset = offset - 24 if offset > 14 else offset
                zone = "Etc/GMT" + (f"{-offset:+d}" if offset else "")
                with self.subTest(zone=zone):
                    driver.execute_cdp_cmd("Emulation.setTimezoneOverride", {"timezoneId": zone})
                    self.open_page("#2")
                    for chart, span, dated in (("chart-hour", 1, hour_dated), ("chart-day", 24, True)):
                        times = wait_until(f"{chart} drawn", lambda: self.chart(chart))[2]
                        ends = [now.astimezone(zoneinfo.ZoneInfo(zone)) - datetime.timedelta(hours=h) for h in (span, 0)]
                        self.assertNotEqual(times[0], times[1], chart)
                        for label, end in zip(times, ends):
                            has_date = re.search(rf"\b{end.day}\b", label) and end.strftime("%b")[:3] in label
                            self.assertEqual(bool(has_date), dated, f"{chart}: {label!r} for {end}")
        finally:
            driver.execute_cdp_cmd("Emulation.setTimezoneOverride", {"timezoneId": ZONE})

    def test_the_url_names_the_chosen_node(self):
        driver = self.browser.driver
        self.open_page("#3")
        self.browser.wait_text("node-title", r"^Node 3$")
        wait_until("the grid", lambda: len(self.browser.cells()) == 9)
        pressed = lambda: [c.get_attribute("data-address") for c in
                           driver.find_elements(By.CSS_SELECTOR, "#readings .cell[aria-pressed=true]")]
        driver.execute_script("location.hash = '#7'")
        self.browser.wait_text("node-title", r"^Node 7$")
        self.assertEqual(pressed(), ["7"])
        driver.find_element(By.CSS_SELECTOR, "#readings .cell[data-address='2']").click()
        self.browser.wait_text("node-title", r"^Node 2$")
        self.assertTrue(driver.current_url.endswith("#2"), driver.current_url)
        driver.back()
        self.browser.wait_text("node-title", r"^Node 7$")
        self.assertEqual(self.browser.by_id("choose-address").get_attribute("value"), "7")
        driver.forward()
        self.browser.wait_text("node-title", r"^Node 2$")
        self.assertEqual(pressed(), ["2"])
        # A dialog is for the node the URL names: Back closes it, and nothing is sent.
        driver.execute_script("sessionStorage.setItem('okavin-token', arguments[0])", self.service.token)
        self.browser.by_id("reset").click()
        wait_until("the dialog opens", self.dialog_open, 5)
        self.assertEqual(self.browser.text("ask-text"), "Reset node 2?")
        driver.back()
        wait_until("Back closes the dialog", lambda: not self.dialog_open(), 5)
        self.browser.wait_text("node-title", r"^Node 7$")
        self.assertEqual(self.browser.text("verdict"), "")
        self.assertEqual([u for u in self.requests() if "/reset" in u], [])
        # A hash that names no node chooses none.
        driver.execute_script("location.hash = '#zz'")
        self.browser.wait_text("node-title", r"^Node$")
        self.assertFalse(self.browser.by_id("node-body").is_displayed())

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
        clock = entry.text.split(", ")[-1]  # past midnight the date comes before it
        self.assertIn(clock, {local.strftime("%H:%M:%S"), local.strftime("%I:%M:%S %p").lstrip("0")})

        # Loaded again, the page lists the recent verdicts the service keeps; a service that keeps
        # none answers 404, and the list says there are none.
        self.open_page()
        try:
            urllib.request.urlopen(self.service.url + "api/v1/verdicts?order=desc&limit=1", timeout=5)
            self.browser.wait_text("verdicts", r"Relay on, node 3: (answered|no answer|not judged)")
        except urllib.error.HTTPError as e:
            self.assertEqual(e.code, 404)
            self.browser.wait_text("verdicts-note", r"^No recent operations\.$")
            self.assertEqual(self.browser.text("verdicts"), "")

    def test_the_operations_list_shows_the_recent_verdicts_at_load(self):
        now = datetime.datetime.now(datetime.timezone.utc)
        at = lambda **ago: (now - datetime.timedelta(**ago)).isoformat(timespec="milliseconds").replace("+00:00", "Z")
        relay = {"command": "relay", "address": 27, "relay": "on", "answered": True, "judged": True, "looks": 1}
        scan = {"command": "scan", "present": [1, 2, 27], "not_judged": [255], "reasons": {"255": "no frame follows the one to ff"},
                "looks": {}, "complete": True}
        preset = {"command": "preset", "address": 5, "value": "123456", "answered": None, "judged": False, "looks": 3,
                  "reason": "bytes came in while the probe went out"}
        recent = {"verdicts": [
            {"time": at(minutes=1), "operation": "relay", "address": 27, "verdict": relay, "looks": 1, "client": "127.0.0.1"},
            {"time": at(minutes=2), "operation": "scan", "verdict": scan, "looks": 1, "client": "127.0.0.1"},
            {"time": at(days=2), "operation": "preset", "address": 5, "verdict": preset, "looks": 3, "client": "127.0.0.1"},
        ]}
        # The list as the service will give it, answered inside the page in place of this service's.
        stub = """
            const recent = %s, fetched = window.fetch;
            window.fetch = (what, init) => String(what).startsWith('/api/v1/verdicts?order=desc&limit=')
              ? Promise.resolve(new Response(JSON.stringify(recent), { headers: { 'Content-Type': 'application/json' } }))
              : fetched(what, init);""" % json.dumps(recent)
        driver = self.browser.driver
        script = driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": stub})["identifier"]
        try:
            self.open_page()
            entries = lambda: [e.text for e in driver.find_elements(By.CSS_SELECTOR, "#verdicts li")]
            shown = wait_until("the recent verdicts", lambda: len(entries()) == 3 and entries())
            self.assertRegex(shown[0], rf"^{SHOWN_TIME} Relay on, node 1b: answered \(1 look\)$")
            self.assertRegex(shown[1], rf"^{SHOWN_TIME} Check active: 3 answered$")
            # Not today's: with its date.
            day = (now - datetime.timedelta(days=2)).astimezone(zoneinfo.ZoneInfo(ZONE)).day
            self.assertRegex(shown[2], rf"\b{day}\b.* Preset 123456, node 5: not judged \(bytes came in while the probe went out; 3 looks\)$")
            self.assertEqual(self.browser.text("verdicts-note"), "")
        finally:
            driver.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument", {"identifier": script})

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


class DemoPageKeepingARowAnHour(PageTest):
    """The service keeps one row per node per hour (--store-every 3600): both charts ask for that
    spacing, say so in their captions, and draw the live readings of an hour as one point."""

    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="okavin-page-")
        cls.addClassCleanup(shutil.rmtree, cls.workdir, ignore_errors=True)
        cls.service = Serve(["--demo", "--poll", "1", "--scan-every", "0", "--db", cls.workdir + "/readings.db",
                             "--store-every", "3600"], cls.workdir)
        cls.addClassCleanup(cls.service.stop)
        cls.browser = Browser()
        cls.addClassCleanup(cls.browser.quit)

    def test_the_charts_are_as_far_apart_as_the_rows_kept(self):
        hour = datetime.datetime.now().hour
        self.open_page("#2")
        self.browser.wait_text("chart-hour-title", r"^Last hour, one reading an hour$")
        self.assertEqual(self.browser.text("chart-day-title"), "Last 24 hours, one reading an hour")
        asked = [re.search(r"[?&]every=(\d+)", u) for u in self.requests() if "/api/v1/readings/history" in u]
        self.assertEqual([m and m.group(1) for m in asked], ["3600", "3600"])
        # Twenty passes, more than one span of the chart's own ten seconds: still the one point of this
        # hour (two, where the clock passed the hour meanwhile).
        self.browser.wait_text("chart-hour-text", r"^1 reading ")
        time.sleep(11)
        points = 2 if datetime.datetime.now().hour != hour else 1
        self.browser.wait_text("chart-hour-text", rf"^{points} readings? from ")
        self.assertEqual(len(re.findall(r"[ML]", wait_until("the path", lambda: self.chart_path()))), points)

    def chart_path(self):
        return self.browser.driver.execute_script(
            "const p = document.querySelector('#chart-hour path.reading'); return p && p.getAttribute('d');")


if __name__ == "__main__":
    main()
