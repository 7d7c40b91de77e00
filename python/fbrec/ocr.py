"""Reading text off a greyscale picture: the engine behind the text index (fbrec.textindex).

    engine = Tesseract()
    lines = engine.read(Grey(width, height, pixels))   # [Line], top to bottom

An engine has read(grey) -> [Line]; a Line is the words of one line of text, each Word with its
box in the picture's pixels. Tesseract (Debian's tesseract-ocr) runs as a subprocess, one
picture per run, within a time and an output cap.

Standard library only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import errno
import os
import select
import subprocess
import time

from fbrec.errors import FbrecError

# Words tesseract itself gives less than this confidence (0-100) are noise: specks, box edges.
MIN_CONFIDENCE = 20
# What one run may print: a 1080p screen of text is some 200 KiB of TSV.
OUTPUT_CAP_BYTES = 8 << 20
# Seconds one run may take: about 1.8 s for a 1080p frame here, so a wide margin over the rate.
BASE_SECONDS, PIXELS_A_SECOND = 20.0, 100000.0


class Grey(object):
    """width x height bytes of grey, row after row."""

    def __init__(self, width, height, pixels):
        self.width, self.height, self.pixels = width, height, pixels


class Word(object):
    __slots__ = ("x", "y", "w", "h", "text")

    def __init__(self, x, y, w, h, text):
        self.x, self.y, self.w, self.h, self.text = x, y, w, h, text


class Line(object):
    """Words of one line, left to right, and the box around them."""

    def __init__(self, words):
        self.words = words
        self.text = " ".join(w.text for w in words)
        x0, y0 = min(w.x for w in words), min(w.y for w in words)
        x1, y1 = max(w.x + w.w for w in words), max(w.y + w.h for w in words)
        self.box = (x0, y0, x1 - x0, y1 - y0)


def pgm(grey):
    """The picture as a binary PGM file."""
    return b"P5\n%d %d\n255\n" % (grey.width, grey.height) + bytes(grey.pixels)


def parse_tsv(text, scale=1):
    """Lines of tesseract's TSV output (level 5 rows are words), boxes divided by scale."""
    lines, order = {}, []
    for row in text.splitlines()[1:]:
        cells = row.split("\t")
        if len(cells) != 12 or cells[0] != "5":
            continue
        try:
            left, top, width, height = (int(c) for c in cells[6:10])
            confidence = float(cells[10])
        except ValueError:
            continue
        word = cells[11].strip()
        if not word or confidence < MIN_CONFIDENCE:
            continue
        key = tuple(cells[1:5])
        if key not in lines:
            lines[key] = []
            order.append(key)
        lines[key].append(Word(left // scale, top // scale, max(1, width // scale),
                               max(1, height // scale), word))
    return [Line(lines[key]) for key in order]


class Tesseract(object):
    """Debian's tesseract 5, one process a picture, on one thread (its own threads are slower
    than one process a core)."""

    command = "tesseract"

    def __init__(self, language="eng", page_mode=4):
        # Page mode 4, one column of lines of any size: a terminal's cursor block under a
        # line, taken in as part of one block (mode 6), turns the word above it to noise.
        self.language, self.page_mode = language, page_mode

    def check(self):
        """FbrecError, in one line naming the package, when the command is not on the PATH."""
        for folder in os.environ.get("PATH", os.defpath).split(os.pathsep):
            if os.access(os.path.join(folder or ".", self.command), os.X_OK):
                return
        raise FbrecError(self._missing())

    def _missing(self):
        return ("%s: not found; the text index needs Debian's package tesseract-ocr (and "
                "tesseract-ocr-%s)" % (self.command, self.language))

    def read(self, grey):
        if not grey.width or not grey.height:
            return []
        limit = BASE_SECONDS + grey.width * grey.height / PIXELS_A_SECOND
        out = self._run(["stdin", "stdout", "-l", self.language, "--psm", str(self.page_mode),
                         "tsv"], pgm(grey), limit)
        return parse_tsv(out.decode("utf-8", "replace"))

    def _run(self, args, data, limit):
        env = dict(os.environ, OMP_THREAD_LIMIT="1")
        try:
            process = subprocess.Popen([self.command] + args, stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                       close_fds=True)
        except OSError as e:
            if e.errno in (errno.ENOENT, errno.EACCES):
                raise FbrecError(self._missing())
            raise FbrecError("%s: %s" % (self.command, e.strerror))
        try:
            out, err = _exchange(process, data, limit)
        finally:
            if process.poll() is None:
                process.kill()
            process.wait()
        if process.returncode:
            said = [line for line in err.decode("utf-8", "replace").splitlines() if line.strip()]
            raise FbrecError("%s: failed (status %d)%s%s" % (
                self.command, process.returncode, ": " + said[0] if said else "",
                "; install tesseract-ocr-%s" % self.language
                if any("language" in line for line in said) else ""))
        return out


def _exchange(process, data, limit):
    """Writes data to the process and reads what it prints, within `limit` seconds and the
    output cap: (stdout, stderr); FbrecError when either is passed."""
    deadline = time.time() + limit
    view, out, err = memoryview(data), [], []
    sizes = {process.stdout: out, process.stderr: err}
    readers = [process.stdout, process.stderr]
    writers = [process.stdin]
    total = 0
    while readers:
        left = deadline - time.time()
        if left <= 0:
            raise FbrecError("tesseract: took longer than %d s on one picture; stopped" % limit)
        readable, writable, _ = select.select(readers, writers, [], left)
        if writable:
            try:
                done = os.write(process.stdin.fileno(), view[:65536])
                view = view[done:]
            except OSError as e:
                if e.errno != errno.EPIPE:
                    raise
                view = view[:0]
            if not view:
                process.stdin.close()
                writers = []
        for stream in readable:
            part = os.read(stream.fileno(), 65536)
            if not part:
                readers.remove(stream)
                continue
            total += len(part)
            if total > OUTPUT_CAP_BYTES:
                raise FbrecError("tesseract: printed more than %d bytes for one picture; stopped"
                                 % OUTPUT_CAP_BYTES)
            sizes[stream].append(part)
    if writers:
        process.stdin.close()
    return b"".join(out), b"".join(err)
