"""A yuv420p picture that follows an RGBA picture: the changed rectangles converted in place.

BT.709 matrix, limited range, each chroma sample the average of its 2x2 block of pixels; an
odd width or height is padded to even by repeating the last column or row. A rectangle is
converted as the 2x2 blocks it touches, so converting the changed rectangles of each new
picture gives the planes that converting the whole picture gives. The module's rgbaToYUV420
does the work (convert_rect_native); convert_rect, in numpy, is the reference that the tests
compare it with.

The integer form, coefficients scaled by 2^15, each result rounded half up once (SR, SG, SB:
the sums of a block's four pixels):
    Y  = (5983 R + 20127 G + 2032 B + (16 << 15) + (1 << 14)) >> 15
    Cb = (-3298 SR - 11094 SG + 14392 SB + (128 << 17) + (1 << 16)) >> 17
    Cr = (14392 SR - 13072 SG - 1320 SB + (128 << 17) + (1 << 16)) >> 17
"""

from __future__ import absolute_import, division

from fbrec.cli.extras import need

LUMA = (5983, 20127, 2032)
LUMA_OFFSET = (16 << 15) + (1 << 14)
CB = (-3298, -11094, 14392)
CR = (14392, -13072, -1320)
CHROMA_OFFSET = (128 << 17) + (1 << 16)
# What a video that carries these pictures says of them, in FFmpeg's numbering (PyAV takes
# the same): BT.709 primaries, transfer and matrix, limited ("MPEG") range.
BT709, LIMITED_RANGE = 1, 1


def even_blocks(rect, width, height):
    """rect (x, y, w, h) rounded out to even coordinates and cut to the padded picture:
    (x0, y0, x1, y1), or None when nothing is left."""
    x, y, w, h = rect
    x0, y0 = max(x, 0) & ~1, max(y, 0) & ~1
    x1 = min(x + w + (x + w) % 2, width + width % 2)
    y1 = min(y + h + (y + h) % 2, height + height % 2)
    if x1 <= x0 or y1 <= y0:
        return None
    return x0, y0, x1, y1


def plane_arrays(frame):
    """The three planes of a PyAV yuv420p VideoFrame as writable numpy arrays."""
    np = need("numpy", "video")
    arrays = []
    for plane in frame.planes:
        rows = np.frombuffer(plane, np.uint8).reshape(-1, plane.line_size)
        arrays.append(rows[:plane.height, :plane.width])
    return arrays


def convert_rect(rgba, planes, rect):
    """Converts rect of rgba (height x width x 4) into the planes (Y, Cb, Cr numpy arrays of
    the padded size and half that), in numpy."""
    np = need("numpy", "video")
    height, width = rgba.shape[:2]
    blocks = even_blocks(rect, width, height)
    if blocks is None:
        return
    x0, y0, x1, y1 = blocks
    if x1 <= width and y1 <= height:
        part = rgba[y0:y1, x0:x1, :3]
    else:  # the padding repeats the last column and row
        rows = np.minimum(np.arange(y0, y1), height - 1)
        columns = np.minimum(np.arange(x0, x1), width - 1)
        part = rgba[rows[:, None], columns[None, :], :3]
    rgb = part.astype(np.int32)
    red, green, blue = rgb[..., 0], rgb[..., 1], rgb[..., 2]
    planes[0][y0:y1, x0:x1] = (LUMA[0] * red + LUMA[1] * green + LUMA[2] * blue + LUMA_OFFSET) >> 15
    sums = rgb[0::2, 0::2] + rgb[1::2, 0::2] + rgb[0::2, 1::2] + rgb[1::2, 1::2]
    for plane, (kr, kg, kb) in ((planes[1], CB), (planes[2], CR)):
        plane[y0 // 2:y1 // 2, x0 // 2:x1 // 2] = (
            kr * sums[..., 0] + kg * sums[..., 1] + kb * sums[..., 2] + CHROMA_OFFSET) >> 17


def convert_rect_native(convert, rgba, frame, rect):
    """convert_rect through the module's rgbaToYUV420 (convert), into a PyAV frame's planes."""
    y, u, v = frame.planes
    if rgba.flags.c_contiguous:
        convert(rgba, y, y.line_size, u, u.line_size, v, v.line_size, *rect)
        return
    # The module takes packed rows: the rectangle's blocks are copied out and converted as a
    # picture of their own into the planes from their corner. Its right or bottom edge is odd
    # only where the whole picture's is, so the padding comes out as the whole one's.
    height, width = rgba.shape[:2]
    blocks = even_blocks(rect, width, height)
    if blocks is None:
        return
    x0, y0, x1, y1 = blocks
    part = need("numpy", "video").ascontiguousarray(rgba[y0:min(y1, height), x0:min(x1, width)])
    convert(part, memoryview(y)[y0 * y.line_size + x0:], y.line_size,
            memoryview(u)[y0 // 2 * u.line_size + x0 // 2:], u.line_size,
            memoryview(v)[y0 // 2 * v.line_size + x0 // 2:], v.line_size)
