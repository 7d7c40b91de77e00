"""Replays recorded chunks into the module and keeps what a keyframe needs to restart there.

The module's carry-over buffer (the start of a raw tile record cut by a chunk's end) cannot be
read from Python, so the player mirrors it: playvideo fills it in exactly two ways, appending
a pending record's tail from the chunk's first bytes, and capturing a cut record from the
chunk's last bytes, and both are visible from the chunk and the counters that record() gives.

Standard library and fbext only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import struct
import time

import fbext

from fbrec import tilepack

RAW_RECORD_BYTES = 516
_CHUNK_HEADER = struct.Struct("<iiii")


class Player(object):
    """The frame of a recording as its chunks are played in order."""

    def __init__(self):
        self.module_seconds = 0.0  # time spent in playvideo, for the benchmark's shares
        self.reset()

    def reset(self):
        """The state of a fresh process: no frame yet, a zeroed carry-over buffer."""
        self.carry = bytearray(RAW_RECORD_BYTES)
        self._load_carry(0, 0)
        self.size = None      # (w, h) of the frame store, once a chunk has created one
        self.position = None  # number of the chunk played last

    def _load_carry(self, w, h):
        # A forged header (516, 0) completes a record from the chunk's first 516 bytes: that
        # loads the whole carry-over buffer. Whatever it decodes is wiped by the next
        # createBuffer, which leaves the decoder's state alone.
        fbext.playvideo(_CHUNK_HEADER.pack(RAW_RECORD_BYTES, 0, w, h) + bytes(self.carry))

    def play(self, chunk):
        """Plays one recorded chunk; False when the module refused it (nothing decoded)."""
        needed, have, w, h = _CHUNK_HEADER.unpack_from(chunk)
        started = time.time()
        try:
            if (w, h) != self.size:
                fbext.createBuffer(w, h)
                self.size = (w, h)
            fbext.playvideo(chunk)
        except ValueError:
            return False
        finally:
            self.module_seconds += time.time() - started
        stream = memoryview(chunk)[_CHUNK_HEADER.size:]
        main_call = True
        if needed != 0:
            take = min(needed - have, len(stream))
            self.carry[have:have + take] = stream[:take]
            main_call = have + take == needed
        pending, captured = fbext.record()
        if main_call and pending:
            self.carry[:captured] = stream[len(stream) - captured:]
        return True

    def state(self):
        """Everything restore() needs: frame size, tile records of the picture, carry-over."""
        w, h = self.size
        tiles_w, tiles_h = (w + 15) // 16, (h + 15) // 16
        records = tilepack.frame_records(lambda ty: fbext.toRGBString(0, ty, tiles_w, 1)[0],
                                         tiles_w, tiles_h)
        pending, captured = fbext.record()
        return {"size": (w, h), "records": records, "carry": bytes(self.carry),
                "pending": (pending, captured)}

    def restore(self, state):
        """Puts the module back where state() was taken, for the chunks that follow."""
        w, h = state["size"]
        self.carry = carry = bytearray(state["carry"])
        self._load_carry(w, h)
        fbext.createBuffer(w, h)
        self.size = (w, h)
        stream = state["records"]
        pending, captured = state["pending"]
        if pending == RAW_RECORD_BYTES and _is_raw_start(carry[:captured]):
            # Ending the stream with the cut record's bytes leaves the same counters pending.
            stream += bytes(carry[:captured])
        fbext.playvideo(_CHUNK_HEADER.pack(0, 0, w, h) + stream)


def _is_raw_start(head):
    if not 4 <= len(head) < RAW_RECORD_BYTES:
        return False
    color, hdr = struct.unpack_from("<HH", bytes(head))
    return not hdr & 0x4000 and (color, hdr) != (0xFFFF, 0xFFFF)
