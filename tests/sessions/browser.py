"""Debian's headless Chromium driven through Selenium, and the canvas read back from a page."""

import base64
import os
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

# getImageData of the player's canvas, as base64 (a list of numbers would be megabytes of JSON).
READ_CANVAS = """
const canvas = document.getElementById("picture");
const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
let text = "";
for (let i = 0; i < data.length; i += 32768) {
  text += String.fromCharCode.apply(null, data.subarray(i, i + 32768));
}
return [canvas.width, canvas.height, btoa(text)];
"""


def open_browser(width=1280, height=900):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=%d,%d" % (width, height), "--force-color-profile=srgb"):
        options.add_argument(argument)
    # The browser is not what the sanitizer build checks, and its runtime must not be preloaded
    # into it.
    env = {k: v for k, v in os.environ.items() if not k.startswith(("LD_PRELOAD", "ASAN_", "UBSAN_"))}
    service = Service(CHROMEDRIVER, env=env)
    return webdriver.Chrome(service=service, options=options)


def canvas_rgba(driver):
    """((width, height), RGBA bytes) of the player's canvas."""
    width, height, data = driver.execute_script(READ_CANVAS)
    return (width, height), base64.b64decode(data)


def wait_for(driver, script, timeout=20.0, every=0.05):
    """Polls the page until script returns something true; returns it."""
    deadline = time.time() + timeout
    while True:
        value = driver.execute_script(script)
        if value:
            return value
        if time.time() > deadline:
            raise AssertionError("timed out waiting for: %s (state %r, status %r)" % (
                script, driver.execute_script("return document.body.dataset.state"),
                driver.execute_script("return document.getElementById('status').textContent")))
        time.sleep(every)


def wait_state(driver, *states, timeout=20.0):
    return wait_for(driver, "return %r.includes(document.body.dataset.state) && document.body.dataset.state"
                    % list(states), timeout)
