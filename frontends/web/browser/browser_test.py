#!/usr/bin/env python3
"""kvx web in a real browser: headless Chromium driven through chromium-driver.

Each test starts `kvx web` on a fresh demo installation (kvx init), logs in
with the one-time address that the program prints, and works through the
pages as a sysop would. With --screenshots DIR every page visited is kept as
a PNG there (the README's pictures come from this).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait

ARGS = None
PO_DE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "po", "de.po")


def chromium_binary():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    raise RuntimeError("no chromium on PATH (scripts/install-deps.sh installs it)")


class Server:
    """`kvx web` on a scratch installation; the URL it printed to log in."""

    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "node")
        self.day = time.strftime("%Y-%m-%d")
        run([ARGS.kvx, "init", self.dir])
        self.proc = subprocess.Popen(
            [ARGS.kvx, "--dir", self.dir, "web", "--listen", "127.0.0.1:0"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env())
        self.login_url = None
        deadline = time.time() + 30
        seen = []
        while time.time() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            seen.append(line)
            m = re.search(r"(http://127\.0\.0\.1:\d+)/login\?token=[0-9a-f]+", line)
            if m:
                self.login_url = m.group(0)
                self.base = m.group(1)
                return
        self.stop()
        raise RuntimeError("kvx web printed no login address:\n" + "".join(seen))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


def env(extra=None):
    e = dict(os.environ)
    e.pop("KVX_PATH", None)
    e.update(extra or {})
    return e


def run(argv, extra_env=None):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       env=env(extra_env))
    if r.returncode != 0:
        raise RuntimeError(" ".join(argv) + " failed with %d:\n%s" % (r.returncode, r.stdout))
    return r.stdout


def catalog_entries(path):
    """(source, translation) of each translated text of a .po file."""
    entries, key, field = [], None, None
    parts = {}

    def flush():
        if "msgid" in parts and parts.get("msgstr") and parts["msgid"]:
            entries.append((parts["msgid"], parts["msgstr"]))
        parts.clear()

    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line:
                flush()
                continue
            if line.startswith("#"):
                continue
            m = re.match(r'(msgid|msgid_plural|msgstr(?:\[0\])?|msgstr\[\d+\])\s+(".*")$', line)
            if m:
                field = {"msgstr[0]": "msgstr"}.get(m.group(1), m.group(1))
                parts[field] = parts.get(field, "") + eval(m.group(2))
            elif line.startswith('"') and field:
                parts[field] = parts.get(field, "") + eval(line)
    flush()
    return entries


def words(text):
    return set(w.lower() for w in re.findall(r"[A-Za-zÄÖÜäöüß]+", text))


def plain(text):
    """A catalog text without its placeholders and markup."""
    return re.sub(r"\{\{[^}]*\}\}|%[-0-9.]*l?[sdzu]|<[^>]*>", " ", text)


def english_only_words():
    """Words of the English source texts that no German translation uses."""
    english, german = set(), set()
    for source, translation in catalog_entries(PO_DE):
        german |= words(plain(translation))
        if source != translation:
            english |= words(plain(source))
    return english - german


ENGLISH_ONLY = english_only_words()


class BrowserTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="kvxweb.")
        self.server = Server(self.work)
        opts = webdriver.ChromeOptions()
        opts.binary_location = chromium_binary()
        for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync",
                     "--disable-dev-shm-usage", "--window-size=1280,900",
                     # Another site's name pointed at this machine, as a
                     # rebinding DNS server would answer.
                     "--host-resolver-rules=MAP rebound.example 127.0.0.1",
                     "--user-data-dir=" + os.path.join(self.work, "profile")):
            opts.add_argument(flag)
        self.browser = webdriver.Chrome(service=Service(ARGS.chromedriver), options=opts)
        self.browser.set_page_load_timeout(60)

    def tearDown(self):
        self.browser.quit()
        self.server.stop()
        shutil.rmtree(self.work, ignore_errors=True)

    # Helpers -------------------------------------------------------------
    def shot(self, name):
        if ARGS.screenshots:
            os.makedirs(ARGS.screenshots, exist_ok=True)
            self.browser.save_screenshot(os.path.join(ARGS.screenshots, name + ".png"))

    def log_in(self, overview="Overview"):
        self.browser.get(self.server.login_url)
        self.assertEqual(self.browser.find_element(By.TAG_NAME, "h1").text, overview)

    def ask_for_language(self, accept):
        """The browser's Accept-Language from now on."""
        self.browser.execute_cdp_cmd("Network.enable", {})
        self.browser.execute_cdp_cmd("Network.setExtraHTTPHeaders",
                                     {"headers": {"Accept-Language": accept}})

    def page_language(self):
        return self.browser.find_element(By.TAG_NAME, "html").get_attribute("lang")

    def english_left(self, allowed=()):
        """Words of the English texts on the page in view: its title, its
        visible text and the texts of its attributes that a person reads."""
        texts = [self.browser.title, self.browser.find_element(By.TAG_NAME, "body").text]
        for attr in ("data-confirm", "placeholder", "title", "aria-label", "alt"):
            for el in self.browser.find_elements(By.CSS_SELECTOR, "[%s]" % attr):
                text = el.get_attribute(attr) or ""
                # A field's record name (a form's title "paid_till") is a name, not a text.
                if not re.fullmatch(r"[a-z0-9_]+", text):
                    texts.append(text)
        # Not texts of the pages: the node's name (the setup's data) and
        # the switch, which names each language in that language.
        for selector in (".node", ".language"):
            for el in self.browser.find_elements(By.CSS_SELECTOR, selector):
                allowed = set(allowed) | words(el.text)
        found = words(" ".join(texts)) & ENGLISH_ONLY
        return sorted(w for w in found if len(w) > 2 and w not in allowed)

    def heading(self):
        return self.browser.find_element(By.TAG_NAME, "h1").text

    def css(self, selector):
        return self.browser.find_element(By.CSS_SELECTOR, selector)

    def wait_css(self, selector):
        """The element once the page that a click asked for shows it."""
        return WebDriverWait(self.browser, 30).until(
            expected_conditions.presence_of_element_located((By.CSS_SELECTOR, selector)))

    def search_points(self, text):
        """Searches the points list; the rows found."""
        box = self.css("input[name=q]")
        box.send_keys(text)
        box.submit()
        # The rows of the answer, not of the page that asked: the old page's
        # elements go stale once the answer has replaced it.
        WebDriverWait(self.browser, 30).until(expected_conditions.staleness_of(box))
        self.wait_css("#points")
        return self.browser.find_elements(By.CSS_SELECTOR, "#points tbody tr")

    def names(self, rows):
        return [r.find_element(By.TAG_NAME, "td").text for r in rows]

    # Tests ---------------------------------------------------------------
    def test_login_works_once_with_the_printed_address(self):
        self.browser.get(self.server.base + "/")
        self.assertEqual(self.heading(), "Log in")  # no session yet
        self.log_in()
        self.shot("overview")
        # The address is used up: a second browser session cannot use it.
        self.browser.delete_all_cookies()
        self.browser.get(self.server.login_url)
        self.assertIn("used up", self.browser.page_source)

    def test_find_a_point_by_part_of_its_name(self):
        self.log_in()
        self.browser.get(self.server.base + "/points")
        self.shot("points")
        rows = self.search_points("schuld")
        self.assertEqual(self.names(rows), ["Bernd Schuldner"])
        rows[0].find_element(By.TAG_NAME, "a").click()
        self.assertEqual(self.heading(), "Bernd Schuldner 2:240/100.2")
        self.shot("point")

    def test_book_a_payment_and_see_it_on_the_overview(self):
        self.log_in()
        self.assertEqual(self.css("#account-sum").text, "3,50")
        self.browser.get(self.server.base + "/points?q=schuld")
        self.css("#points tbody a").click()
        self.css("form.pay input[name=amount]").send_keys("12,50")
        self.css("form.pay button").click()
        self.assertIn("Payment booked.", self.css(".banner.ok").text)
        self.assertEqual(self.css("#balance").text, "10,00")
        self.browser.find_element(By.LINK_TEXT, "Overview").click()
        self.assertEqual(self.css("#account-sum").text, "16,00")
        self.browser.find_element(By.LINK_TEXT, "Journal").click()
        rows = [r.text for r in self.browser.find_elements(By.CSS_SELECTOR, "#journal tbody tr")]
        self.assertTrue(any("2:240/100.2 payment account -2,50 10,00" in r for r in rows), rows)
        self.shot("journal")

    def test_click_a_pie_slice_and_land_on_that_stages_points(self):
        self.log_in()
        self.browser.find_element(By.LINK_TEXT, "Statistics").click()
        chart = self.css("#stages-chart")
        self.shot("stats")
        # Left of the pie's centre lies the first slice (4 of the 6 demo
        # points have no reminder). Offsets count from the image's centre.
        width = int(chart.get_attribute("width"))
        height = int(chart.get_attribute("height"))
        ActionChains(self.browser).move_to_element_with_offset(
            chart, 60 - width // 2, 150 - height // 2).click().perform()
        self.assertEqual(self.heading(), "Points")
        self.assertIn("stage=0", self.browser.current_url)
        names = [r.find_element(By.TAG_NAME, "td").text
                 for r in self.browser.find_elements(By.CSS_SELECTOR, "#points tbody tr")]
        self.assertEqual(len(names), 4)
        self.assertNotIn("Dieter Passiv", names)  # the second reminder

    def test_click_a_months_income_bar_and_land_on_its_bookings(self):
        self.log_in()
        self.browser.get(self.server.base + "/point?a=2:240/100.2")
        self.css("form.pay input[name=amount]").send_keys("12,50")
        self.css("form.pay button").click()
        self.assertIn("Payment booked.", self.css(".banner.ok").text)
        # Where this month's bar lies, read from the picture itself.
        self.browser.get(self.server.base + "/stats/income.svg")
        bar = self.browser.find_element(By.ID, "income-bar-11")
        x = float(bar.get_attribute("x")) + float(bar.get_attribute("width")) / 2
        y = float(bar.get_attribute("y")) + float(bar.get_attribute("height")) / 2
        self.browser.get(self.server.base + "/stats")
        chart = self.css("#income-chart")
        width = int(chart.get_attribute("width"))
        height = int(chart.get_attribute("height"))
        self.browser.execute_script("arguments[0].scrollIntoView()", chart)
        ActionChains(self.browser).move_to_element_with_offset(
            chart, int(x) - width // 2, int(y) - height // 2).click().perform()
        self.assertEqual(self.heading(), "Money booked in " + self.server.day[:7])
        rows = [r.text for r in self.browser.find_elements(By.CSS_SELECTOR, "#income tbody tr")]
        self.assertTrue(any("2:240/100.2" in r and "12,50" in r for r in rows), rows)

    def confirm(self):
        """Accepts the question of a form marked data-confirm."""
        self.browser.switch_to.alert.accept()

    def test_reverse_a_payment(self):
        self.log_in()
        self.browser.get(self.server.base + "/point?a=2:240/100.2")
        self.css("form.pay input[name=amount]").send_keys("12,50")
        self.css("form.pay button").click()
        self.assertEqual(self.css("#balance").text, "10,00")
        row = self.css("#payments tbody tr")
        self.assertIn("12,50", row.text)
        row.find_element(By.CSS_SELECTOR, "input[name=note]").send_keys("bounced")
        row.find_element(By.CSS_SELECTOR, "button.reverse").click()
        self.confirm()
        self.assertIn("Payment reversed.", self.css(".banner.ok").text)
        self.assertEqual(self.css("#balance").text, "-2,50")
        self.assertIn("reversed", self.css("#payments tbody tr").text)
        self.shot("reversed")

    def test_activate_a_passive_point(self):
        run([ARGS.kvx, "--dir", self.server.dir, "points", "set", "2:240/100.4", "status=3",
             "pwmail_old=DIETER44", "pwfile_old=DIETERF"])
        self.log_in()
        self.browser.get(self.server.base + "/point?a=2:240/100.4")
        self.css("#activate").click()
        self.confirm()
        self.assertIn("the point is active", self.css(".banner.ok").text)
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, "#activate"), [])
        # The robots' requests are in the netmail area.
        self.browser.find_element(By.LINK_TEXT, "Letters").click()
        self.assertGreaterEqual(len(self.browser.find_elements(By.CSS_SELECTOR, "#messages tbody tr")), 2)

    def test_send_a_letter_after_its_preview(self):
        self.log_in()
        self.browser.get(self.server.base + "/point?a=2:240/100.2")
        self.css("#letter-preview").click()
        self.assertIn("Bernd Schuldner", self.css("#letter").text)
        self.shot("letter-preview")
        self.css("#send").click()
        self.assertIn("Letter written", self.css(".banner.ok").text)
        self.browser.get(self.server.base + "/letters?to=Schuldner")
        self.assertEqual(len(self.browser.find_elements(By.CSS_SELECTOR, "#messages tbody tr")), 1)

    def test_template_with_umlauts_goes_out_through_the_daily_run(self):
        if not ARGS.kvx_com:
            self.skipTest("no --kvx-com")
        self.log_in()
        self.browser.find_element(By.LINK_TEXT, "Templates").click()
        self.shot("templates")
        self.browser.find_element(By.LINK_TEXT, "monthinfo").click()
        area = self.css("#template-text")
        area.send_keys(Keys.CONTROL, Keys.END)
        area.send_keys("Viele Grüße aus Lübeck\n")
        self.css("input[name=a]").clear()
        self.css("input[name=a]").send_keys("2:240/100.1")
        self.css("#template-preview").click()
        self.assertIn("Viele Grüße aus Lübeck", self.css("#template-letter").text)
        self.shot("template")
        self.css("#template-save").click()
        self.assertIn("Saved in code page 850.", self.css(".banner.ok").text)
        with open(os.path.join(self.server.dir, "templates", "monatsinfo.tpl"), "rb") as f:
            self.assertIn("Viele Grüße aus Lübeck".encode("cp850"), f.read())
        # The day's run on the demo's day, on which the monthly letters go
        # out (kvx init makes it today).
        # In the sanitizer build the preloaded clock comes before the ASan
        # runtime, which ASan accepts only when told so.
        asan = os.environ.get("ASAN_OPTIONS", "")
        run([ARGS.kvx_com], {"KVX_PATH": self.server.dir,
                             "LD_PRELOAD": "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                             "FAKETIME": self.server.day + " 12:00:00",
                             "ASAN_OPTIONS": (asan + ":" if asan else "")
                             + "verify_asan_link_order=0"})
        self.browser.get(self.server.base + "/letters?to=Anna")
        links = self.browser.find_elements(By.CSS_SELECTOR, "#messages tbody td:nth-child(5) a")
        self.assertTrue(links)
        found = False
        for href in [l.get_attribute("href") for l in links]:
            self.browser.get(href)
            if "Viele Grüße aus Lübeck" in self.css("#message").text:
                found = True
                break
        self.assertTrue(found, "the edited monthly letter is not in the netmail area")
        self.shot("letter")

    def test_add_a_point_find_it_and_delete_it(self):
        self.log_in()
        self.browser.get(self.server.base + "/points")
        self.browser.find_element(By.ID, "new-point-link").click()
        self.assertEqual(self.heading(), "New point")
        form = self.css("#new-point")
        form.find_element(By.NAME, "f.firstname").send_keys("Greta")
        form.find_element(By.NAME, "f.name").send_keys("Neuling")
        form.find_element(By.NAME, "f.mailaka").send_keys("2:240/100.9")
        self.shot("point-new")
        self.css("#add").click()
        self.assertIn("Point added.", self.wait_css(".banner.ok").text)
        self.assertEqual(self.heading(), "Greta Neuling 2:240/100.9")
        # Found by part of its name.
        self.browser.get(self.server.base + "/points")
        rows = self.search_points("neul")
        self.assertEqual(self.names(rows), ["Greta Neuling"])
        rows[0].find_element(By.TAG_NAME, "a").click()
        # Deleting asks on a page of its own first.
        self.css("#delete").click()
        self.wait_css("#delete-confirm")
        self.assertEqual(self.heading(), "Delete Greta Neuling 2:240/100.9?")
        self.shot("point-delete")
        self.css("#delete-confirm").click()
        self.assertIn("Point deleted.", self.wait_css(".banner.ok").text)
        self.assertNotIn("Greta", self.css("#points").text)
        self.browser.find_element(By.LINK_TEXT, "Journal").click()
        kinds = [r.text for r in self.browser.find_elements(By.CSS_SELECTOR, "#journal tbody tr")]
        self.assertTrue(any("2:240/100.9 delete" in r for r in kinds), kinds)

    def test_a_refused_payment_names_the_field(self):
        self.log_in()
        self.browser.get(self.server.base + "/point?a=2:240/100.2")
        self.css("form.pay input[name=amount]").send_keys("12,3x")
        self.css("form.pay button").click()
        self.assertIn("amount:", self.wait_css(".refused").text)
        self.assertIn("Nothing was changed", self.css(".refused").text)
        self.shot("refused")

    # Every page, with something in its tables, at a phone's and a desktop's
    # size: the page itself never scrolls sideways (a wide table or letter
    # scrolls inside its own box).
    SIZES = ((390, 844), (1280, 900))

    def pages_with_content(self):
        """Books a payment with a long note and writes a letter, so that the
        journal, the letters and the point's payments have rows; the paths
        of every page."""
        self.browser.get(self.server.base + "/point?a=2:240/100.2")
        self.css("form.pay input[name=amount]").send_keys("12,50")
        self.css("form.pay input[name=note]").send_keys(
            "Überweisung vom Girokonto mit einem recht langen Verwendungszweck " * 2)
        self.css("form.pay button").click()
        self.assertIn("Payment booked.", self.wait_css(".banner.ok").text)
        self.css("#letter-preview").click()
        self.css("#send").click()
        self.assertIn("Letter written", self.wait_css(".banner.ok").text)
        self.browser.get(self.server.base + "/letters")
        letter = self.css("#messages tbody a").get_attribute("href")
        return ["/", "/points", "/point?a=2:240/100.2", "/point/new",
                "/point/delete?a=2:240/100.2", "/point/letter?a=2:240/100.2&t=monthinfo",
                "/point?a=2:240/100.99", "/letters", letter[len(self.server.base):],
                "/templates", "/template?t=monthinfo", "/stats",
                "/stats/income?month=" + self.server.day[:7], "/setup", "/uplinks",
                "/keywords", "/journal", "/next-run", "/check"]

    def overflow(self):
        """How far the page reaches beyond the window's width (0: none)."""
        return self.browser.execute_script(
            "const d = document.documentElement;"
            "return Math.max(d.scrollWidth, document.body.scrollWidth) - d.clientWidth;")

    def test_every_page_fits_a_phone_and_a_desktop(self):
        self.log_in()
        paths = self.pages_with_content()
        wide = []
        for width, height in self.SIZES:
            self.browser.set_window_size(width, height)
            self.assertEqual(self.browser.execute_script("return window.innerWidth"), width)
            for path in paths:
                self.browser.get(self.server.base + path)
                # The next run is worked out in the background; its page
                # counts once the result is there.
                for _ in range(120 if path == "/next-run" else 0):
                    if not self.browser.find_elements(By.ID, "next-run-pending"):
                        break
                    time.sleep(0.5)
                    self.browser.get(self.server.base + path)
                if self.overflow() > 0:
                    wide.append("%s at %d px: %d px too wide" % (path, width, self.overflow()))
                # A table fits by scrolling in its box, not by breaking its
                # headings letter by letter.
                broken = self.browser.execute_script(
                    "return [...document.querySelectorAll('table th')].filter(th => {"
                    "  const line = parseFloat(getComputedStyle(th).lineHeight) || 20;"
                    "  return th.textContent.trim() && th.clientHeight > 1.9 * line;"
                    "}).map(th => th.textContent.trim());")
                if broken:
                    wide.append("%s at %d px: headings broken over lines: %s"
                                % (path, width, broken))
                self.shot("%d%s" % (width, re.sub(r"[^a-z0-9]+", "-", path)))
        self.assertEqual(wide, [])

    def test_a_phone_books_a_payment_and_follows_a_chart(self):
        self.browser.set_window_size(390, 844)
        self.log_in()
        self.browser.get(self.server.base + "/point?a=2:240/100.2")
        self.css("form.pay input[name=amount]").send_keys("12,50")
        self.css("form.pay input[name=date]").send_keys(self.server.day)
        self.css("form.pay button").click()
        self.assertIn("Payment booked.", self.wait_css(".banner.ok").text)
        self.assertEqual(self.css("#balance").text, "10,00")
        # The pie is shown smaller than it is drawn; a click on the first
        # legend row still finds its stage.
        self.browser.get(self.server.base + "/stats")
        chart = self.css("#stages-chart")
        shown = chart.size["width"]
        drawn = int(chart.get_dom_attribute("width"))
        self.assertLess(shown, drawn)
        scale = shown / drawn
        self.browser.execute_script("arguments[0].scrollIntoView()", chart)
        ActionChains(self.browser).move_to_element_with_offset(
            chart, int(470 * scale - shown / 2), int(10 * scale - chart.size["height"] / 2)
        ).click().perform()
        # The heading of the page the click leads to, not of the one it leaves.
        WebDriverWait(self.browser, 30).until(lambda b: "stage=0" in b.current_url)
        self.assertEqual(self.wait_css("h1").text, "Points")

    def test_german_pages_for_a_browser_that_asks_for_german(self):
        self.ask_for_language("de-DE,de;q=0.9,en;q=0.5")
        self.browser.get(self.server.base + "/")
        self.assertEqual(self.heading(), "Anmelden")
        self.assertEqual(self.english_left(), [])
        self.log_in("Übersicht")
        self.assertEqual(self.page_language(), "de")
        self.assertEqual(self.english_left(), [])
        self.shot("overview-de")

        self.browser.find_element(By.LINK_TEXT, "Journal").click()
        self.assertEqual(self.english_left(), [])

        self.browser.find_element(By.LINK_TEXT, "Points").click()
        self.assertEqual(self.english_left(), [])
        self.assertNotRegex(self.css("#points").text, r"\d{4}-\d\d-\d\d")
        self.browser.get(self.server.base + "/point?a=2:240/100.2")
        # A date as German readers write it; the amount as the records do.
        self.assertRegex(self.css("#paid-till").text, r"^\d\d\.\d\d\.\d{4}$|^-$")
        self.assertEqual(self.css("#balance").text, "-2,50")
        self.shot("point-de")

        # A refusal, and a payment booked from the German page.
        self.css("form.pay input[name=amount]").send_keys("12,3x")
        self.css("form.pay button").click()
        refusal = self.wait_css(".refused").text
        self.assertIn("Nichts wurde geändert", refusal)
        self.assertIn("amount:", refusal)
        self.assertEqual(self.english_left(), [])
        self.shot("refused-de")
        self.browser.get(self.server.base + "/point?a=2:240/100.2")
        self.css("form.pay input[name=amount]").send_keys("12,50")
        self.css("form.pay input[name=date]").send_keys("15.12.2026")
        self.css("form.pay input[name=note]").send_keys("Überweisung")
        self.css("form.pay button").click()
        self.assertIn("Zahlung gebucht.", self.css(".banner.ok").text)
        self.assertEqual(self.css("#balance").text, "10,00")

        # The machine's outputs are the same in either language (C.UTF-8
        # lets LANGUAGE choose the messages without a German locale).
        german = {"LANG": "C.UTF-8", "LANGUAGE": "de", "LC_ALL": "", "LC_MESSAGES": ""}
        english = dict(german, LANGUAGE="en")
        self.assertIn("Summe der Kontostände", run([ARGS.kvx, "--dir", self.server.dir, "stats"], german))
        for argv in (["stats", "--json"], ["journal", "--json"], ["area", "list", "--json"]):
            argv = [ARGS.kvx, "--dir", self.server.dir] + argv
            self.assertEqual(run(argv, german), run(argv, english), argv)
        journal = run([ARGS.kvx, "--dir", self.server.dir, "journal", "--json"])
        self.assertIn('"kind": "payment"', journal)
        self.assertIn('"source": "kvx web: payment"', journal)
        self.assertIn("Überweisung", journal)
        self.assertIn('"new": "2026-12-15"', journal)  # the date typed as 15.12.2026

    def test_the_switch_is_remembered_for_the_session(self):
        self.ask_for_language("en-US,en;q=0.9")
        self.log_in()
        self.browser.get(self.server.base + "/journal?a=2:240/100.2")
        self.css("form.language button[value=de]").click()
        self.assertEqual(self.page_language(), "de")
        self.assertIn("/journal?a=2:240/100.2", self.browser.current_url)  # back where it was
        self.assertEqual(self.english_left(), [])
        # Every later page of the session, whatever the browser asks for.
        self.browser.find_element(By.LINK_TEXT, "Übersicht").click()
        self.assertEqual(self.heading(), "Übersicht")
        self.assertEqual(self.page_language(), "de")
        self.shot("switch-de")
        self.css("form.language button[value=en]").click()
        self.assertEqual(self.heading(), "Overview")
        self.assertEqual(self.page_language(), "en")
        self.browser.find_element(By.LINK_TEXT, "Journal").click()
        self.assertEqual(self.heading(), "Journal")
        self.assertEqual(self.page_language(), "en")

    def test_a_page_under_another_name_reaches_nothing(self):
        self.log_in()
        port = self.server.base.rsplit(":", 1)[1]
        for path in ("/", "/points", "/login"):
            self.browser.get("http://rebound.example:%s%s" % (port, path))
            body = self.browser.find_element(By.TAG_NAME, "body").text
            self.assertIn("does not answer to the name", body)
            self.assertNotIn("Schuldner", body)
        # Under its own name the session is still there.
        self.browser.get(self.server.base + "/")
        self.assertEqual(self.heading(), "Overview")


class ListenTest(unittest.TestCase):
    """What `kvx web --listen` takes, without a browser."""

    def test_a_name_is_loopback_only_by_its_addresses(self):
        work = tempfile.mkdtemp(prefix="kvxweb.")
        try:
            node = os.path.join(work, "node")
            run([ARGS.kvx, "init", node])
            for listen in ("127.evil:0", "127.0.0.1.evil.invalid:0", "0:0"):
                r = subprocess.run([ARGS.kvx, "--dir", node, "web", "--listen", listen],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                   env=env(), timeout=60)
                self.assertEqual(r.returncode, 2, listen + ": " + r.stdout)
                self.assertIn("--listen:", r.stdout)
                self.assertNotIn("Log in:", r.stdout)
            # The default language of the pages is one of theirs.
            r = subprocess.run([ARGS.kvx, "--dir", node, "web", "--language", "fr"],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               env=env(), timeout=60)
            self.assertEqual(r.returncode, 2, r.stdout)
            self.assertIn("--language:", r.stdout)
            self.assertNotIn("Log in:", r.stdout)
        finally:
            shutil.rmtree(work, ignore_errors=True)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--kvx", required=True)
    parser.add_argument("--kvx-com", dest="kvx_com")
    parser.add_argument("--chromedriver", default=shutil.which("chromedriver") or "/usr/bin/chromedriver")
    parser.add_argument("--screenshots")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
