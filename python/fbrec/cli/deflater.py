"""What compresses serve's stream for the watchers who ask for it: streamcodec's format (one
zlib stream an update), made by ISA-L's deflate where the isal package is installed (the
screen extra), by the standard library's zlib (streamcodec.compress) where not.

Watchers inflate both with zlib, so which one a serve has changes no picture they see. ISA-L's
level 1 makes within 5 % of zlib level 1's bytes at 3 to 3.5 times its speed on xterms
scrolling over a 1080p screen (bench/bench_wire.py), and compression was a third to a half of
serve's CPU there at 30 frames a second. Its level 0 is 5-10 % faster again for 30 % more
bytes: not worth it.
"""

from __future__ import absolute_import

from fbrec import streamcodec
from fbrec.cli import extras

LEVEL = 1


def compressor():
    """A function of update bytes to their compressed bytes, the fastest installed."""
    isal = extras.optional("isal.isal_zlib")
    if isal is None:
        return streamcodec.compress

    def compress(data):
        return isal.compress(data, LEVEL)
    return compress
