"""Reading text off a greyscale picture: the engine behind the text index (fbrec.textindex).

    engine = Tesseract()
    lines = engine.read(Grey(width, height, pixels))   # [Line], top to bottom

An engine has read(grey) -> [Line], and may have read_many(greys) -> [[Line]] for several
pictures at once; a Line is the words of one line of text, each Word with its box in the
picture's pixels. Tesseract (Debian's tesseract-ocr) runs as a subprocess, the pictures of one
call as the pages of one TIFF on its stdin, within a time and an output cap.

Standard library only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import errno
import os
import select
import struct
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


def tiff(greys):
    """The pictures as the pages of one TIFF file: 8-bit grey, uncompressed, little-endian."""
    out = bytearray(b"II*\x00\x00\x00\x00\x00")
    link = 4  # where the offset of the next page's directory goes
    for grey in greys:
        pixels = bytes(grey.pixels)
        data_at = len(out)
        out += pixels + b"\x00" * (len(pixels) % 2)  # a directory starts on a word
        struct.pack_into("<I", out, link, len(out))
        # (tag, type: 3 short, 4 long, value): width, height, 8 bits, no compression, black
        # is zero, the strip's offset, 1 sample, one strip of every row, its bytes.
        tags = [(256, 4, grey.width), (257, 4, grey.height), (258, 3, 8), (259, 3, 1),
                (262, 3, 1), (273, 4, data_at), (277, 3, 1), (278, 4, grey.height),
                (279, 4, len(pixels))]
        out += struct.pack("<H", len(tags))
        for tag, kind, value in tags:
            out += struct.pack("<HHI", tag, kind, 1) + struct.pack("<HH" if kind == 3 else "<I",
                                                                   *((value, 0) if kind == 3
                                                                     else (value,)))
        link = len(out)
        out += b"\x00\x00\x00\x00"
    return bytes(out)


def parse_pages(text, count):
    """[[Line]] of each of count pages of tesseract's TSV output (level 5 rows are words)."""
    pages = [[] for _ in range(count)]
    for key, words in _words_by_line(text):
        page = int(key[0]) - 1
        if 0 <= page < count:
            pages[page].append(Line(words))
    return pages


def _words_by_line(text):
    """[((page, block, paragraph, line), [Word])] of tesseract's TSV output, in its order."""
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
        if not word or confidence < MIN_CONFIDENCE or not cells[1].isdigit():
            continue
        key = tuple(cells[1:5])
        if key not in lines:
            lines[key] = []
            order.append(key)
        lines[key].append(Word(left, top, width, height, word))
    return [(key, lines[key]) for key in order]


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
        return self.read_many([grey])[0]

    def read_many(self, greys):
        """[[Line]] of each picture, read in one run: each is a page of its own, laid out
        alone (pictures one above the other in one page would be taken for columns of a
        table where their words line up)."""
        wanted = [i for i, grey in enumerate(greys) if grey.width and grey.height]
        found = [[] for _ in greys]
        if not wanted:
            return found
        pages = [greys[i] for i in wanted]
        limit = BASE_SECONDS + sum(g.width * g.height for g in pages) / PIXELS_A_SECOND
        data = pgm(pages[0]) if len(pages) == 1 else tiff(pages)
        out = self._run(["stdin", "stdout", "-l", self.language, "--psm", str(self.page_mode),
                         "tsv"], data, limit)
        for i, lines in zip(wanted, parse_pages(out.decode("utf-8", "replace"), len(pages))):
            found[i] = lines
        return found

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
