"""An independent model of the tile stream decoder in plain Python, for differential tests.

Written from the stream format's description: units are read back to back from the chunk's
start (or the given position); a padding marker (0xFFFF, 0xFFFF) jumps to the next 512-byte
block boundary counted from the chunk's first byte; a flat record (header bit 14) is 4 bytes, a
raw one 516; a raw record cut by the chunk's end is kept and completed from the next chunk; 1-3
trailing bytes are dropped. Tiles outside the grid are counted, not drawn; drawn tiles are
clipped to the frame and marked changed.
"""

import struct


def pixel(word):
    return bytes(((word >> 8) & 0xF8, (word >> 3) & 0xFC, (word << 3) & 0xF8, 255))


class ReferenceDecoder:
    def __init__(self, width, height):
        self.width, self.height = width, height
        self.tiles_w, self.tiles_h = -(-width // 16), -(-height // 16)
        self.frame = bytearray(width * height * 4)
        self.changed = bytearray(self.tiles_w * self.tiles_h)
        self.padding = self.bogus = 0
        self.pending = b""      # the beginning of a cut raw record
        self.has_first = 0

    # -- drawing --

    def draw(self, tx, ty, words):
        for j in range(16):
            y = ty * 16 + j
            if y >= self.height:
                break
            for i in range(16):
                x = tx * 16 + i
                if x < self.width:
                    at = (y * self.width + x) * 4
                    self.frame[at:at + 4] = pixel(words[j * 16 + i])
        self.changed[ty * self.tiles_w + tx] = 1

    def record(self, color, hdr, body):
        tx, ty = hdr & 0x7F, (hdr >> 7) & 0x7F
        if tx >= self.tiles_w or ty >= self.tiles_h:
            self.bogus += 1
            return
        if hdr & 0x8000:
            self.has_first = 1
        words = [color] * 256 if hdr & 0x4000 else struct.unpack("<256H", body)
        self.draw(tx, ty, words)

    # -- units --

    def decode(self, data, pos, keep_cut):
        """Decodes data[pos:]; returns True when every byte was used (a kept cut record counts)."""
        self.pending = b""
        while len(data) - pos >= 4:
            color, hdr = struct.unpack_from("<HH", data, pos)
            if color == 0xFFFF and hdr == 0xFFFF:
                self.padding += 1
                pos = min((pos // 512 + 1) * 512, len(data))
                continue
            length = 4 if hdr & 0x4000 else 516
            if len(data) - pos < length:
                if keep_cut:
                    self.pending = bytes(data[pos:])
                return keep_cut
            self.record(color, hdr, data[pos + 4:pos + length])
            pos += length
        return pos == len(data)

    def complete_pending(self, data, pos, needed=516):
        take = min(needed - len(self.pending), len(data) - pos)
        self.pending += bytes(data[pos:pos + take])
        if len(self.pending) == needed:
            self.decode(self.pending, 0, keep_cut=False)
        return pos + take

    def sink(self, data, pos=0):
        """A live chunk; returns (ret, hasfirst)."""
        ret = 1
        if self.pending:
            pos = self.complete_pending(data, pos)
        if not self.pending:
            ret = 0 if self.decode(data, pos, keep_cut=True) else 1
        has_first, self.has_first = self.has_first, 0
        return ret, has_first

    def play(self, chunk):
        """A recorded chunk with a consistent header."""
        needed, size = struct.unpack_from("<ii", chunk)
        stream = chunk[16:]
        self.pending = self.pending[:size] if needed else b""
        pos = self.complete_pending(stream, 0, needed) if needed else 0
        if not self.pending:
            self.decode(stream, pos, keep_cut=True)

    def carry_over(self):
        return (516, len(self.pending)) if self.pending else (0, 0)

    def take_runs(self, ty, tw):
        """Changed runs of tw entries from row ty's first (clipped to the map), cleared."""
        first = ty * self.tiles_w
        end = min(first + max(tw, 0), len(self.changed))
        runs, start = [], None
        for at in range(first, end + 1):
            if at < end and self.changed[at]:
                self.changed[at] = 0
                start = at if start is None else start
            elif start is not None:
                runs.append((start - first, at - start))
                start = None
        return runs
