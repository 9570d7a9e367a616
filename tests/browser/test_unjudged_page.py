"""The page on a line where no verdict can be judged (okavin serve --demo at 1200 baud with
--fixed-pauses: every reply runs into the probe that is to judge it), at a phone's width, where
there is no pointer to hover with: each cell says in words why its node was not judged."""

import shutil
import tempfile

from harness import SHOWN_TIME, Browser, PageTest, Serve, main, wait_until


class UnjudgedPage(PageTest):
    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="okavin-page-")
        cls.addClassCleanup(shutil.rmtree, cls.workdir, ignore_errors=True)
        cls.service = Serve(["--demo", "--baud", "1200", "--fixed-pauses", "--poll", "1", "--scan-every", "0"],
                            cls.workdir)
        cls.addClassCleanup(cls.service.stop)
        cls.browser = Browser(390, 844)  # a phone's width, where no pointer hovers
        cls.addClassCleanup(cls.browser.quit)

    def test_each_cell_says_why_its_node_is_not_judged(self):
        self.open_page("#3")
        labels = [f"ADDR:{a:x}" for a in range(1, 10)]
        wait_until("nine nodes not judged", lambda: list(c := self.browser.cells()) == labels and
                   {s for _, s in c.values()} == {"not judged"}, limit=30)
        details = self.browser.details()
        for label, detail in details.items():
            # The service's own words for what disturbed the probe.
            self.assertRegex(detail, r"^[a-z].{15,}[a-z)]$", label)
        self.assertIn("bytes came in while the probe went out", details.values())
        # In the cell, whole, on the phone: not clipped, the page no wider than the screen, and the
        # value "------" on one line, not broken at its dashes.
        clipped = self.browser.driver.execute_script("""
            return [...document.querySelectorAll('#readings .cell')].filter((cell) => {
              const d = cell.querySelector('.detail').getBoundingClientRect(), c = cell.getBoundingClientRect();
              const v = cell.querySelector('.value'), line = parseFloat(getComputedStyle(v).lineHeight);
              return !d.height || d.left < c.left || d.right > c.right || d.bottom > c.bottom ||
                v.textContent !== '------' || v.offsetHeight > 1.5 * line || v.scrollWidth > v.clientWidth + 1;
            }).map((cell) => cell.dataset.address);""")
        self.assertEqual(clipped, [])
        scroll, width = self.browser.driver.execute_script(
            "return [document.documentElement.scrollWidth, document.documentElement.clientWidth]")
        self.assertLessEqual(scroll, width)
        # The chosen node says it too.
        self.browser.wait_text("node-polled", rf"^Polling data: not judged at {SHOWN_TIME}: [a-z].{{15,}}\.$")


if __name__ == "__main__":
    main()
