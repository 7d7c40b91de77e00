"""A rectangle of an X screen grabbed through shared memory (MIT-SHM) into buffers kept for the
whole grab, by libxcb and libxcb-shm through ctypes (as fbrec.cli.pointer calls xcb).

The server writes each picture straight into memory this process maps: no picture crosses the
socket, and none is copied or allocated afresh here. A fresh 8 MB buffer a grab (what a
screenshot library hands back) cost its page faults and its copy every time, a fifth of
serve's CPU on a scrolling 1080p screen.

    grab = ShmGrab(":1", left, top, width, height, slots=2)
    words = grab.grab(0)      # height x width uint32 B, G, R, X, a view of slot 0's memory

A slot's picture stays as it is until that slot is grabbed into again. ShmGrab raises
Unavailable where the server cannot share memory with this process (a display reached over
the network, a server without the extension, a screen of other than 32 bits a pixel); the
caller then grabs another way.
"""

from __future__ import absolute_import, division

import ctypes
import mmap
import os

from fbrec.cli import extras
from fbrec.cli.pointer import Cookie, library
from fbrec.errors import FbrecError

_Z_PIXMAP = 2
_ALL_PLANES = 0xFFFFFFFF


class Unavailable(Exception):
    """This screen cannot be grabbed through shared memory: why, in a few words."""


class _Screen(ctypes.Structure):
    _fields_ = [("root", ctypes.c_uint32), ("default_colormap", ctypes.c_uint32),
                ("white_pixel", ctypes.c_uint32), ("black_pixel", ctypes.c_uint32),
                ("current_input_masks", ctypes.c_uint32),
                ("width_in_pixels", ctypes.c_uint16), ("height_in_pixels", ctypes.c_uint16),
                ("width_in_millimeters", ctypes.c_uint16), ("height_in_millimeters", ctypes.c_uint16),
                ("min_installed_maps", ctypes.c_uint16), ("max_installed_maps", ctypes.c_uint16),
                ("root_visual", ctypes.c_uint32), ("backing_stores", ctypes.c_uint8),
                ("save_unders", ctypes.c_uint8), ("root_depth", ctypes.c_uint8),
                ("allowed_depths_len", ctypes.c_uint8)]


class _ScreenIterator(ctypes.Structure):
    _fields_ = [("data", ctypes.POINTER(_Screen)), ("rem", ctypes.c_int), ("index", ctypes.c_int)]


class _VersionReply(ctypes.Structure):
    _fields_ = [("response_type", ctypes.c_uint8), ("shared_pixmaps", ctypes.c_uint8),
                ("sequence", ctypes.c_uint16), ("length", ctypes.c_uint32),
                ("major_version", ctypes.c_uint16), ("minor_version", ctypes.c_uint16),
                ("uid", ctypes.c_uint16), ("gid", ctypes.c_uint16),
                ("pixmap_format", ctypes.c_uint8), ("pad0", ctypes.c_uint8 * 15)]


class _ImageReply(ctypes.Structure):
    _fields_ = [("response_type", ctypes.c_uint8), ("depth", ctypes.c_uint8),
                ("sequence", ctypes.c_uint16), ("length", ctypes.c_uint32),
                ("visual", ctypes.c_uint32), ("size", ctypes.c_uint32)]


def _bind():
    xcb, shm, libc = library("xcb"), library("xcb-shm"), ctypes.CDLL(None)
    xcb.xcb_connect.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)]
    xcb.xcb_connect.restype = ctypes.c_void_p
    xcb.xcb_connection_has_error.argtypes = [ctypes.c_void_p]
    xcb.xcb_disconnect.argtypes = [ctypes.c_void_p]
    xcb.xcb_disconnect.restype = None
    xcb.xcb_get_setup.argtypes = [ctypes.c_void_p]
    xcb.xcb_get_setup.restype = ctypes.c_void_p
    xcb.xcb_setup_roots_iterator.argtypes = [ctypes.c_void_p]
    xcb.xcb_setup_roots_iterator.restype = _ScreenIterator
    xcb.xcb_screen_next.argtypes = [ctypes.POINTER(_ScreenIterator)]
    xcb.xcb_screen_next.restype = None
    xcb.xcb_generate_id.argtypes = [ctypes.c_void_p]
    xcb.xcb_generate_id.restype = ctypes.c_uint32
    xcb.xcb_request_check.argtypes = [ctypes.c_void_p, Cookie]
    xcb.xcb_request_check.restype = ctypes.c_void_p
    shm.xcb_shm_query_version.argtypes = [ctypes.c_void_p]
    shm.xcb_shm_query_version.restype = Cookie
    shm.xcb_shm_query_version_reply.argtypes = [ctypes.c_void_p, Cookie, ctypes.c_void_p]
    shm.xcb_shm_query_version_reply.restype = ctypes.POINTER(_VersionReply)
    shm.xcb_shm_attach_fd_checked.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int32,
                                              ctypes.c_uint8]
    shm.xcb_shm_attach_fd_checked.restype = Cookie
    shm.xcb_shm_detach.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
    shm.xcb_shm_detach.restype = Cookie
    shm.xcb_shm_get_image.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int16,
                                      ctypes.c_int16, ctypes.c_uint16, ctypes.c_uint16,
                                      ctypes.c_uint32, ctypes.c_uint8, ctypes.c_uint32,
                                      ctypes.c_uint32]
    shm.xcb_shm_get_image.restype = Cookie
    shm.xcb_shm_get_image_reply.argtypes = [ctypes.c_void_p, Cookie, ctypes.c_void_p]
    shm.xcb_shm_get_image_reply.restype = ctypes.POINTER(_ImageReply)
    libc.free.argtypes = [ctypes.c_void_p]
    libc.free.restype = None
    return xcb, shm, libc


class ShmGrab(object):
    """`slots` pictures of width x height at left, top of display's screen, each grabbed anew
    by grab(slot)."""

    def __init__(self, display, left, top, width, height, slots=2):
        self._np = extras.need("numpy", "screen")
        self.left, self.top, self.width, self.height = left, top, width, height
        self._conn = self._map = None
        self._segment = None
        try:
            self._xcb, self._shm, self._libc = _bind()
        except FbrecError as e:
            raise Unavailable(str(e))
        try:
            self._open(display, slots)
        except BaseException:
            self.close()
            raise

    def _open(self, display, slots):
        number = ctypes.c_int(0)
        self._conn = self._xcb.xcb_connect(display.encode(), ctypes.byref(number))
        if self._xcb.xcb_connection_has_error(self._conn):
            raise Unavailable("cannot connect to the X server")
        screens = self._xcb.xcb_setup_roots_iterator(self._xcb.xcb_get_setup(self._conn))
        for _ in range(number.value):
            if screens.rem <= 1:
                raise Unavailable("no screen %d" % number.value)
            self._xcb.xcb_screen_next(ctypes.byref(screens))
        screen = screens.data.contents
        # Depth 24 and 32 are the ones whose Z pixmaps are 32 bits a pixel, B, G, R, X in memory.
        if screen.root_depth not in (24, 32):
            raise Unavailable("a screen of depth %d" % screen.root_depth)
        if self.left < 0 or self.top < 0 or self.left + self.width > screen.width_in_pixels or \
                self.top + self.height > screen.height_in_pixels:
            raise Unavailable("the rectangle reaches past the screen")
        self._root, self._depth = screen.root, screen.root_depth
        version = self._shm.xcb_shm_query_version_reply(
            self._conn, self._shm.xcb_shm_query_version(self._conn), None)
        if not version:
            raise Unavailable("the X server has no MIT-SHM extension")
        # Passing a descriptor (rather than a System V segment's id) came with version 1.2.
        known = (version.contents.major_version, version.contents.minor_version)
        self._libc.free(version)
        if known < (1, 2):
            raise Unavailable("MIT-SHM %d.%d, before descriptors could be passed" % known)
        self._slot_bytes = self.width * self.height * 4
        try:
            fd = os.memfd_create("fbrec-grab", os.MFD_CLOEXEC)
        except (AttributeError, OSError) as e:
            raise Unavailable("no anonymous file to share (%s)" % e)
        try:
            os.ftruncate(fd, self._slot_bytes * slots)
            self._map = mmap.mmap(fd, self._slot_bytes * slots)
            # xcb closes the descriptor it sends, whether the server takes it or not.
            sent = os.dup(fd)
        except OSError as e:
            raise Unavailable("cannot map %d bytes to share (%s)" % (self._slot_bytes * slots, e))
        finally:
            os.close(fd)
        segment = self._xcb.xcb_generate_id(self._conn)
        error = self._xcb.xcb_request_check(
            self._conn, self._shm.xcb_shm_attach_fd_checked(self._conn, segment, sent, 0))
        if error:
            self._libc.free(error)
            # A server on another machine has no way into this one's memory.
            raise Unavailable("the X server cannot share memory with this process")
        self._segment = segment
        self._slots = [self._np.frombuffer(self._map, self._np.uint32, self.width * self.height,
                                           slot * self._slot_bytes).reshape(self.height, self.width)
                       for slot in range(slots)]

    def slot(self, slot):
        """Slot `slot`'s picture as last grabbed (the same array object each time)."""
        return self._slots[slot]

    def grab(self, slot):
        """The screen's rectangle now, in slot `slot` (height x width uint32), which is returned;
        FbrecError when the server has gone or refuses."""
        error = ctypes.c_void_p()
        reply = self._shm.xcb_shm_get_image_reply(
            self._conn, self._shm.xcb_shm_get_image(
                self._conn, self._root, self.left, self.top, self.width, self.height,
                _ALL_PLANES, _Z_PIXMAP, self._segment, slot * self._slot_bytes),
            ctypes.byref(error))
        self._libc.free(error)
        if not reply:
            raise FbrecError("the X server went away or refused the grab")
        depth = reply.contents.depth
        self._libc.free(reply)
        if depth != self._depth:
            raise FbrecError("the screen's depth changed to %d" % depth)
        return self._slots[slot]

    def close(self):
        if self._conn:
            if self._segment is not None:
                self._shm.xcb_shm_detach(self._conn, self._segment)
            self._xcb.xcb_disconnect(self._conn)
            self._conn = None
        self._slots = []
        if self._map is not None:
            try:
                self._map.close()
            except BufferError:
                pass  # a picture still viewed: the mapping goes with its last view
            self._map = None
