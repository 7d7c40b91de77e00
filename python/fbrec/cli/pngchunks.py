"""The PNG file's framing, shared by every writer of one: the signature, chunks (length, type,
payload, CRC) written and read back, the header of an 8-bit RGB picture."""

from __future__ import absolute_import, division

import struct
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"
_LENGTH = struct.Struct(">I")


def chunk(kind, payload):
    return _LENGTH.pack(len(payload)) + kind + payload + _LENGTH.pack(zlib.crc32(kind + payload) & 0xFFFFFFFF)


def rgb_header(width, height):
    """The IHDR chunk of an 8-bit RGB picture, not interlaced."""
    return chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))


def chunks_of(data):
    """(type, payload) of each chunk of a PNG file's bytes."""
    at = len(SIGNATURE)
    while at + 8 <= len(data):
        length, kind = struct.unpack_from(">I4s", data, at)
        yield kind, data[at + 8:at + 8 + length]
        at += 12 + length
