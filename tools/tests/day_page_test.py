#!/usr/bin/env python3
"""tools/demo/day-page on a small day: every picture is inside the page as a data: URI, each
Pleabox picture stands in the row of the message it belongs to and the others after the
timeline, a picture that is not a whole PNG (still being written) is never embedded, texts from
the day are escaped, the times are the Mac's clock in its zone, and a missing parent-page picture
or a missed step is said on the page."""

import base64
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

PAGE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "demo", "day-page")


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(label):
    """A whole 1x1 PNG, told apart from the others by a text chunk holding the label."""
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 6, 0, 0, 0))
            + chunk(b"tEXt", b"Comment\x00" + label)
            + chunk(b"IDAT", zlib.compress(b"\x00\x00\x00\x00\x00")) + chunk(b"IEND", b""))


def uri(content):
    return "data:image/png;base64," + base64.b64encode(content).decode()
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
        pleabox = self.write("001-killtabs.png", png(b"killtabs"))
        timeline = self.write("timeline.jsonl", "".join(
            json.dumps(dict(event, picture=pleabox) if event.get("picture") else event) + "\n"
            for event in events))
        figures = self.write("figures.json", json.dumps(["time used today", "12 min <b>", "breaks", "1"]))
        missed_file = self.write("missed.json", json.dumps(list(missed)))
        parent = self.write("parent.png", png(b"parent")) if parent_page else ""
        out = self.path("day.html")
        done = subprocess.run(
            [sys.executable, PAGE, "--timeline", timeline, "--figures", figures, "--missed",
             missed_file, "--zone", "Europe/Stockholm", "--day", "2026-03-02", "--log",
             self.path("mac log.txt"), "--pictures", self.dir, "--parent-page", parent,
             "--parent-page-note", note,
             "--out", out], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(out, encoding="utf-8") as page:
            text = page.read()
        # Whatever the folder held, every picture in the page is a whole PNG.
        for embedded in re.findall(r'src="data:image/png;base64,([^"]*)"', text):
            content = base64.b64decode(embedded)
            self.assertTrue(content.startswith(b"\x89PNG\r\n\x1a\n"), embedded[:40])
            self.assertTrue(content.endswith(chunk(b"IEND", b"")), embedded[-40:])
        return text

    def test_a_day_with_pictures(self):
        # A message shown again that the timeline tells nothing about.
        self.write("002-screentime.png", png(b"screentime"))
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
        killtabs = uri(png(b"killtabs"))
        parent = uri(png(b"parent"))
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
        screentime = uri(png(b"screentime"))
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
        self.assertIn(uri(png(b"killtabs")), page)
        self.assertIn("No picture of the parent page: Chromium is not installed (run tools/bootstrap).", page)

    def test_pictures_still_being_written_are_left_out(self):
        # Pleabox makes a picture's file first and fills it after: the page may be made between.
        whole = png(b"screentime")
        self.write("002-screentime.png", whole)
        self.write("003-breaktime.png", b"")
        self.write("004-gameover.png", whole[:len(whole) // 2])
        self.write("005-allowed.png", whole[:-3])
        page = self.make([{"t": MORNING, "who": "mac", "text": "told Sam: killtabs", "picture": True}])
        self.assertNotIn('src="data:image/png;base64,"', page)
        self.assertEqual(page.count(uri(whole)), 1)
        for name in ("003-breaktime.png", "004-gameover.png", "005-allowed.png"):
            self.assertNotIn(name, page)
        self.assertEqual(page.count("<img "), 3)  # killtabs, screentime and the parent page

    def test_a_timeline_picture_that_is_not_whole_is_said_so(self):
        page = self.make([{"t": MORNING, "who": "mac", "text": "told Sam: killtabs", "picture": True}])
        self.assertIn(uri(png(b"killtabs")), page)
        self.write("001-killtabs.png", b"\x89PNG\r\n\x1a\n")
        timeline = self.path("timeline.jsonl")
        # The same day again, the picture cut short after its signature.
        done = subprocess.run(
            [sys.executable, PAGE, "--timeline", timeline, "--figures", self.path("figures.json"),
             "--missed", self.path("missed.json"), "--zone", "Europe/Stockholm", "--day",
             "2026-03-02", "--log", self.path("log"), "--out", self.path("again.html")],
            capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(self.path("again.html"), encoding="utf-8") as again:
            text = again.read()
        self.assertIn("(the picture 001-killtabs.png is not a whole picture)", text)
        self.assertNotIn("<img ", text)


if __name__ == "__main__":
    unittest.main()
