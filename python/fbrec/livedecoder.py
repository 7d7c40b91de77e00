"""A live stream decoded as it arrives: the one loop of every reader that turns a live source
(or a stream file, or stdin) into pictures, the viewer, the web player and `record` alike.

    decoder = LiveDecoder(Receiver.connect("tcp://127.0.0.1:7300"))
    while not decoder.ended:
        if decoder.step(0.1, drains=8):
            ...  # paint what changed

Standard library only, Python 2.7 and 3.
"""

from __future__ import absolute_import, division

import fbext

from fbrec.recording import fresh_decoder


class LiveDecoder(object):
    """Hands what a Receiver gets (or anything with its face: receive, flush, close, ended,
    problem) to a sink, each chunk as it came, whole blocks.

    sink: what takes each chunk; by default the module's decoder, started fresh, as whatever
    was decoded before in this process may have left a record pending that would swallow the
    stream's first bytes. A recording's Writer.append decodes what it stores and starts the
    decoder itself.
    """

    def __init__(self, receiver, sink=None):
        self.receiver = receiver
        if sink is None:
            fresh_decoder(*receiver.size)
            sink = fbext.videoSink
        self.sink = sink

    @property
    def ended(self):
        return self.receiver.ended

    @property
    def problem(self):
        return self.receiver.problem

    def step(self, timeout=0, drains=0):
        """Waits up to `timeout` seconds (None: until data comes) and decodes the whole blocks
        that arrived, then up to `drains` more reads of what arrived meanwhile: so an update
        read in pieces is decoded whole before it is painted, and a source that never pauses
        is painted at least every `drains` reads. Returns how many chunks were decoded."""
        chunk = self.receiver.receive(timeout)
        decoded = 0
        while len(chunk):
            self.sink(chunk)
            decoded += 1
            if decoded > drains or self.receiver.ended:
                break
            chunk = self.receiver.receive(0)
        return decoded

    def finish(self):
        """Decodes the bytes of a block begun, when the reader stops before the stream's end."""
        rest = self.receiver.flush()
        if len(rest):
            self.sink(rest)

    def close(self):
        self.receiver.close()
