#!/usr/bin/env python3
"""tools/demo/day-page on a small day: every picture is inside the page as a data: URI, each
Pleabox picture stands in the row of the message it belongs to and the others after the
timeline, texts from the day are escaped,
the times are the Mac's clock in its zone, and a missing parent-page picture or a missed step is
said on the page."""

import base64
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

PAGE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "demo", "day-page")

# A 1x1 PNG.
PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")
# 2026-03-02 07:30 in Stockholm (06:30 UTC).
MORNING = 1772433000


class DayPageTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.dir = self.folder.name

    def tearDown(self):
        self.folder.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, content):
        mode = "wb" if isinstance(content, bytes) else "w"
        with open(self.path(name), mode) as out:
            out.write(content)
        return self.path(name)

    def make(self, events, missed=(), parent_page=True, note=""):
        pleabox = self.write("001-killtabs.png", PNG + b"killtabs")
        timeline = self.write("timeline.jsonl", "".join(
            json.dumps(dict(event, picture=pleabox) if event.get("picture") else event) + "\n"
            for event in events))
        figures = self.write("figures.json", json.dumps(["time used today", "12 min <b>", "breaks", "1"]))
        missed_file = self.write("missed.json", json.dumps(list(missed)))
        parent = self.write("parent.png", PNG + b"parent") if parent_page else ""
        out = self.path("day.html")
        done = subprocess.run(
            [sys.executable, PAGE, "--timeline", timeline, "--figures", figures, "--missed",
             missed_file, "--zone", "Europe/Stockholm", "--day", "2026-03-02", "--log",
             self.path("mac log.txt"), "--pictures", self.dir, "--parent-page", parent,
             "--parent-page-note", note,
             "--out", out], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(out, encoding="utf-8") as page:
            return page.read()

    def test_a_day_with_pictures(self):
        # A message shown again that the timeline tells nothing about.
        self.write("002-screentime.png", PNG + b"screentime")
        page = self.make([
            {"t": MORNING, "who": "phase", "text": "Morning"},
            {"t": MORNING + 60, "who": "parent", "text": "blocks <video> & games"},
            {"t": MORNING + 2 * 3600 + 5 * 60, "who": "mac", "text": "told Sam: killtabs", "picture": True},
            {"t": MORNING + 2 * 3600 + 6 * 60, "who": "child", "text": "asks for more time"},
        ])
        # Self-contained: nothing is fetched, every picture is embedded.
        self.assertNotRegex(page, r'src="(?!data:)')
        self.assertNotIn("http://", page)
        self.assertNotIn("https://", page)
        killtabs = "data:image/png;base64," + base64.b64encode(PNG + b"killtabs").decode()
        parent = "data:image/png;base64," + base64.b64encode(PNG + b"parent").decode()
        self.assertIn(parent, page)
        # The Pleabox picture is in the row of its message, in the child's column (the last).
        row = next(r for r in page.split("<tr>") if "told Sam: killtabs" in r)
        cells = re.findall(r"<td[^>]*>(.*?)</td>", row, re.S)
        self.assertEqual(len(cells), 4, row)
        self.assertEqual(cells[0], "09:35")  # the Mac's clock in Stockholm
        self.assertIn(killtabs, cells[3])
        self.assertNotIn(killtabs, cells[2])
        # Each picture once: the placed one in its row, the other one after the timeline.
        self.assertEqual(page.count(killtabs), 1)
        screentime = "data:image/png;base64," + base64.b64encode(PNG + b"screentime").decode()
        self.assertEqual(page.count(screentime), 1)
        self.assertLess(page.index("</table>"), page.index(screentime))
        self.assertIn("More of what Sam saw", page)
        # Texts of the day are escaped.
        self.assertIn("blocks &lt;video&gt; &amp; games", page)
        self.assertIn("12 min &lt;b&gt;", page)
        self.assertIn("Every step of the day happened", page)
        self.assertIn('href="file://' + self.path("mac%20log.txt") + '"', page)

    def test_missed_steps_and_no_parent_picture_are_said(self):
        page = self.make([{"t": MORNING, "who": "missed", "text": "no break <began>"}],
                         missed=["no break <began>"], parent_page=False,
                         note="Chromium is not installed (run tools/bootstrap)")
        self.assertIn("1 step(s) of the day did not happen", page)
        self.assertIn("<li>no break &lt;began&gt;</li>", page)
        self.assertNotIn("Every step of the day happened", page)
        # The one picture of the folder is in no row: it is shown after the timeline.
        self.assertIn("More of what Sam saw", page)
        self.assertIn(base64.b64encode(PNG + b"killtabs").decode(), page)
        self.assertIn("No picture of the parent page: Chromium is not installed (run tools/bootstrap).", page)


if __name__ == "__main__":
    unittest.main()
