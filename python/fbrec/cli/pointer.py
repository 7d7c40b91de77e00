"""The X pointer, which a grab of the screen leaves out: its image and place, read through the
XFixes extension, and drawn onto a grabbed picture.

libxcb and libxcb-xfixes are called through ctypes rather than Xlib: Xlib ends the process when
the X server goes away, where xcb only marks the connection broken, so a lost screen still ends
a recording with its files closed and one line.
"""

from __future__ import absolute_import, division

import ctypes
import ctypes.util

from fbrec.cli import extras
from fbrec.errors import FbrecError


# A side of the pointer's image beyond this is not drawn: X's cursors are tens of pixels.
MAX_SIDE_PX = 512


class Cookie(ctypes.Structure):
    _fields_ = [("sequence", ctypes.c_uint)]


class _CursorImageReply(ctypes.Structure):
    _fields_ = [("response_type", ctypes.c_uint8), ("pad0", ctypes.c_uint8),
                ("sequence", ctypes.c_uint16), ("length", ctypes.c_uint32),
                ("x", ctypes.c_int16), ("y", ctypes.c_int16),
                ("width", ctypes.c_uint16), ("height", ctypes.c_uint16),
                ("xhot", ctypes.c_uint16), ("yhot", ctypes.c_uint16),
                ("cursor_serial", ctypes.c_uint32), ("pad1", ctypes.c_uint8 * 8)]


def library(name):
    path = ctypes.util.find_library(name)
    if not path:
        raise FbrecError("lib%s is not installed" % name)
    return ctypes.CDLL(path)


def _bind():
    # The replies are freed with the free() the process's own malloc() pairs with: the one the
    # global namespace gives (an allocator put in front of the C library's, as a sanitizer's
    # is, takes both), not the C library's by name.
    xcb, xfixes, libc = library("xcb"), library("xcb-xfixes"), ctypes.CDLL(None)
    xcb.xcb_connect.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
    xcb.xcb_connect.restype = ctypes.c_void_p
    xcb.xcb_connection_has_error.argtypes = [ctypes.c_void_p]
    xcb.xcb_disconnect.argtypes = [ctypes.c_void_p]
    xcb.xcb_disconnect.restype = None
    xfixes.xcb_xfixes_query_version.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32]
    xfixes.xcb_xfixes_query_version.restype = Cookie
    xfixes.xcb_xfixes_query_version_reply.argtypes = [ctypes.c_void_p, Cookie, ctypes.c_void_p]
    xfixes.xcb_xfixes_query_version_reply.restype = ctypes.c_void_p
    xfixes.xcb_xfixes_get_cursor_image.argtypes = [ctypes.c_void_p]
    xfixes.xcb_xfixes_get_cursor_image.restype = Cookie
    xfixes.xcb_xfixes_get_cursor_image_reply.argtypes = [ctypes.c_void_p, Cookie, ctypes.c_void_p]
    xfixes.xcb_xfixes_get_cursor_image_reply.restype = ctypes.POINTER(_CursorImageReply)
    xfixes.xcb_xfixes_get_cursor_image_cursor_image.argtypes = [ctypes.POINTER(_CursorImageReply)]
    xfixes.xcb_xfixes_get_cursor_image_cursor_image.restype = ctypes.POINTER(ctypes.c_uint32)
    libc.free.argtypes = [ctypes.c_void_p]
    libc.free.restype = None
    return xcb, xfixes, libc


class Pointer(object):
    """The pointer of X display `display`: read() gives its picture and place."""

    def __init__(self, display):
        self._np = extras.need("numpy", "screen")
        self.display = display
        self._xcb, self._xfixes, self._libc = _bind()
        self._conn = self._xcb.xcb_connect(display.encode(), None)
        if self._xcb.xcb_connection_has_error(self._conn):
            self.close()
            raise FbrecError("cannot connect to the X server")
        # The server answers XFixes' cursor requests only to a client that told its version.
        reply = self._xfixes.xcb_xfixes_query_version_reply(
            self._conn, self._xfixes.xcb_xfixes_query_version(self._conn, 4, 0), None)
        self._libc.free(reply)
        if not reply:
            self.close()
            raise FbrecError("the X server has no XFixes extension")

    def read(self):
        """(left, top, pixels) of the pointer in screen pixels: pixels a height x width array of
        uint32 B, G, R, A bytes with premultiplied alpha, as XFixes gives them; None for an
        empty or malformed image."""
        error = ctypes.c_void_p()
        reply = self._xfixes.xcb_xfixes_get_cursor_image_reply(
            self._conn, self._xfixes.xcb_xfixes_get_cursor_image(self._conn), ctypes.byref(error))
        self._libc.free(error)
        if not reply:
            raise FbrecError("cannot read the pointer (the X server went away)")
        try:
            image = reply.contents
            count = image.width * image.height
            # The pixels are read where the reply's length says it has them, and no further.
            if not count or count > image.length:
                return None
            words = self._np.ctypeslib.as_array(
                self._xfixes.xcb_xfixes_get_cursor_image_cursor_image(reply), (count,))
            # A copy, cut to a size no pointer reaches (the reply is freed below).
            pixels = words.reshape(image.height, image.width)[:MAX_SIDE_PX, :MAX_SIDE_PX].copy()
            return image.x - image.xhot, image.y - image.yhot, pixels
        finally:
            self._libc.free(reply)

    def close(self):
        if self._conn:
            self._xcb.xcb_disconnect(self._conn)
            self._conn = None


def box(shape, left, top, pixels):
    """(top, bottom, left, right) of what the pointer's pixels at left, top (which may reach
    past any edge) cover of a picture of shape (height, width); None where they are off it."""
    height, width = shape
    y0, y1 = max(top, 0), min(top + pixels.shape[0], height)
    x0, x1 = max(left, 0), min(left + pixels.shape[1], width)
    if y0 >= y1 or x0 >= x1:
        return None
    return y0, y1, x0, x1


def draw(words, left, top, pixels):
    """words (height x width uint32 B, G, R, X) with the pointer's pixels laid over it at left,
    top (which may reach past any edge), in place; the X bytes are kept. The box drawn is
    returned (see box), or None where the pointer is off the picture."""
    np = extras.need("numpy", "screen")
    drawn = box(words.shape, left, top, pixels)
    if drawn is None:
        return None
    y0, y1, x0, x1 = drawn
    over = pixels[y0 - top:y1 - top, x0 - left:x1 - left].view(np.uint8).reshape(y1 - y0, x1 - x0, 4)
    under = words[y0:y1, x0:x1].view(np.uint8).reshape(y1 - y0, x1 - x0, 4)
    alpha = over[..., 3:].astype(np.uint16)
    # Premultiplied: the pointer's colour plus what its alpha leaves of the screen's, rounded.
    mixed = over[..., :3] + (under[..., :3] * (255 - alpha) + 127) // 255
    under[..., :3] = np.minimum(mixed, 255)
    return y0, y1, x0, x1
