#!/usr/bin/python3
"""Makes docs/page-1280x800.png and docs/page-390x844.png: the page of okavin serve --demo in headless
Chromium, after a Rescan and a relay switched on, once the service has polled for a while (--settle,
seconds; the longer, the more of the hour's chart is drawn). Needs what the browser tests need
(Debian's chromium, chromium-driver and python3-selenium, which ./dev installs) and a build.

    /usr/bin/python3 docs/page_screenshots.py [--settle 120] [--out docs]   (from the top of the tree)
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "browser"))
from harness import Browser, Serve, wait_until  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--settle", type=float, default=120, help="seconds of polling before the pictures")
    parser.add_argument("--out", default="docs", help="folder for the pictures")
    args = parser.parse_args()
    workdir = tempfile.mkdtemp(prefix="okavin-screenshots-")
    service = Serve(["--demo", "--poll", "1", "--scan-every", "0", "--db", workdir + "/readings.db"], workdir)
    browser = Browser(1280, 800)
    try:
        driver = browser.driver
        driver.get(service.url + "#1")
        browser.wait_text("line", r"^Line up: ")
        driver.execute_script("sessionStorage.setItem('okavin-token', arguments[0])", service.token)
        browser.by_id("rescan").click()
        browser.wait_text("scan-verdict", r"^Check active done: ", limit=40)
        browser.by_id("relay-on").click()
        wait_until("the confirmation", lambda: driver.execute_script("return document.getElementById('ask').open"))
        browser.by_id("ask-ok").click()
        browser.wait_text("verdict", r"^Relay on, node 1: ")
        time.sleep(args.settle)
        # Loaded anew (by way of a blank page: the same URL again would only be a move within it), the
        # charts from the history as a visitor sees them first, at the top of the page.
        driver.get("about:blank")
        driver.get(service.url + "#1")
        browser.wait_text("chart-hour-text", r"readings from")
        for width, height in ((1280, 800), (390, 844)):
            driver.set_window_size(width, height)
            # The window's size holds the browser's frame too: the page itself is to be WIDTHxHEIGHT.
            inner = driver.execute_script("return [window.innerWidth, window.innerHeight]")
            driver.set_window_size(2 * width - inner[0], 2 * height - inner[1])
            time.sleep(0.5)  # the charts are drawn again for the new width
            path = os.path.join(args.out, f"page-{width}x{height}.png")
            driver.save_screenshot(path)
            print("wrote", path)
    finally:
        browser.quit()
        service.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
