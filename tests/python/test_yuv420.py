"""rgbaToYUV420: an RGBA image converted in place into the planes of its even-sized yuv420p
picture, BT.709 limited range, against the same formula in numpy and through a real encoder and
decoder."""

import hashlib
import io
import mmap
import sys

import numpy as np
import pytest

import fbext
import tilestream as ts
from conftest import run_fresh

# The formula of the module's comment: 2^15-scaled coefficients, chroma from the block's sums.
LUMA = (5983, 20127, 2032)
CB = (-3298, -11094, 14392)
CR = (14392, -13072, -1320)
UNWRITTEN = 0  # no Y, Cb or Cr value is below 16


def reference_planes(rgba):
    """Y, Cb and Cr of an (h, w, 4) image padded to even size by repeating its edge."""
    h, w = rgba.shape[:2]
    padded = np.pad(rgba, ((0, h % 2), (0, w % 2), (0, 0)), mode="edge").astype(np.int64)
    r, g, b = padded[..., 0], padded[..., 1], padded[..., 2]
    y = (LUMA[0] * r + LUMA[1] * g + LUMA[2] * b + (16 << 15) + (1 << 14)) >> 15
    sr, sg, sb = (c[0::2, 0::2] + c[0::2, 1::2] + c[1::2, 0::2] + c[1::2, 1::2] for c in (r, g, b))
    cb = (CB[0] * sr + CB[1] * sg + CB[2] * sb + (128 << 17) + (1 << 16)) >> 17
    cr = (CR[0] * sr + CR[1] * sg + CR[2] * sb + (128 << 17) + (1 << 16)) >> 17
    return [plane.astype(np.uint8) for plane in (y, cb, cr)]


class Planes:
    """Three numpy planes for a w x h image, each row `pad` bytes longer than the picture's."""

    def __init__(self, w, h, pad=3):
        self.w, self.h = w + w % 2, h + h % 2
        self.y = np.full((self.h, self.w + pad), UNWRITTEN, np.uint8)
        self.u = np.full((self.h // 2, self.w // 2 + pad), UNWRITTEN, np.uint8)
        self.v = self.u.copy()

    def args(self):
        return (self.y, self.y.shape[1], self.u, self.u.shape[1], self.v, self.v.shape[1])

    def picture(self):
        return [self.y[:, :self.w], self.u[:, :self.w // 2], self.v[:, :self.w // 2]]

    def untouched(self):
        return all((plane == UNWRITTEN).all() for plane in (self.y, self.u, self.v))


def random_image(rng, w, h):
    rgba = rng.integers(0, 256, (h, w, 4), dtype=np.uint8)
    extremes = np.array([0, 1, 127, 128, 254, 255], np.uint8)
    flat = rgba.reshape(-1)
    flat[:min(flat.size, 600)] = np.resize(extremes, min(flat.size, 600))
    return rgba


def assert_planes_equal(got, want):
    for name, g, w in zip("YUV", got, want):
        np.testing.assert_array_equal(g, w, err_msg=name)


@pytest.mark.parametrize("w, h", [(1, 1), (2, 2), (1, 6), (7, 5), (16, 16), (33, 17), (130, 3), (1921, 2)])
def test_the_whole_picture_is_the_formula_with_the_edge_repeated(w, h):
    rgba = random_image(np.random.default_rng(w * 1000 + h), w, h)
    planes = Planes(w, h)
    assert fbext.rgbaToYUV420(rgba, *planes.args()) is None
    assert_planes_equal(planes.picture(), reference_planes(rgba))
    # The pitch padding is never written.
    assert (planes.y[:, planes.w:] == UNWRITTEN).all() and (planes.u[:, planes.w // 2:] == UNWRITTEN).all()


def test_sources_of_every_image_layout_and_planes_of_any_writable_buffer_agree():
    rgba = random_image(np.random.default_rng(8), 9, 5)
    want = reference_planes(rgba)
    sources = [rgba, rgba.view(np.uint32)[..., 0], memoryview(rgba.tobytes()).cast("B", (5, 9, 4)),
               np.frombuffer(rgba.tobytes(), np.uint8).reshape(5, 9, 4)]  # read-only
    for source in sources:
        y, u, v = bytearray(10 * 6), bytearray(5 * 3), memoryview(bytearray(5 * 3))
        fbext.rgbaToYUV420(source, y, 10, u, 5, v, 5)
        got = [np.frombuffer(bytes(p), np.uint8).reshape(shape) for p, shape in ((y, (6, 10)), (u, (3, 5)), (v, (3, 5)))]
        assert_planes_equal(got, want)


def test_the_live_frame_view_is_a_source(state):
    fbext.createBuffer(48, 16)
    fbext.videoSink(ts.flat(0, 0, 0xF800) + ts.flat(1, 0, 0x07E0) + ts.raw(2, 0, list(range(0, 65536, 256))))
    planes = Planes(48, 16)
    with fbext.frameView() as view:
        fbext.rgbaToYUV420(view, *planes.args())
        assert_planes_equal(planes.picture(), reference_planes(np.asarray(view)))


def test_changed_rectangles_at_any_coordinates_keep_the_planes_those_of_the_whole_image():
    rng = np.random.default_rng(4)
    rgba = random_image(rng, 75, 41)
    planes = Planes(75, 41)
    fbext.rgbaToYUV420(rgba, *planes.args())
    for _ in range(30):
        x, y = int(rng.integers(0, 75)), int(rng.integers(0, 41))
        w, h = int(rng.integers(1, 76 - x)), int(rng.integers(1, 42 - y))
        rgba[y:y + h, x:x + w] = rng.integers(0, 256, (h, w, 4), dtype=np.uint8)
        fbext.rgbaToYUV420(rgba, *planes.args(), x, y, w, h)
        assert_planes_equal(planes.picture(), reference_planes(rgba))


def test_a_rectangle_writes_only_its_blocks_and_w_h_of_minus_one_reach_the_edge():
    rgba = random_image(np.random.default_rng(6), 9, 7)
    want = reference_planes(rgba)
    planes = Planes(9, 7)
    fbext.rgbaToYUV420(rgba, *planes.args(), 5, 2, -1, 1)  # pixels 5-8 of row 2: blocks 2-4 of block row 1
    y, u, v = planes.picture()
    np.testing.assert_array_equal(y[2:4, 4:10], want[0][2:4, 4:10])
    np.testing.assert_array_equal(u[1, 2:5], want[1][1, 2:5])
    y[2:4, 4:10] = u[1, 2:5] = v[1, 2:5] = UNWRITTEN
    assert planes.untouched()
    for args in [(0, 0, 0, 5), (3, 3, 4, 0), (9, 7), (9, 7, -1, -1)]:  # empty rectangles
        fbext.rgbaToYUV420(rgba, *planes.args(), *args)
        assert planes.untouched(), args


def test_empty_images_need_no_plane_bytes():
    empty = np.zeros((0, 0, 4), np.uint8)
    assert fbext.rgbaToYUV420(empty, bytearray(), 0, bytearray(), 0, bytearray(), 0) is None
    tall = np.zeros((5, 0, 4), np.uint8)  # rows without pixels
    assert fbext.rgbaToYUV420(tall, bytearray(), 0, bytearray(), 0, bytearray(), 0, 0, 2) is None


def test_planes_need_only_reach_their_last_rows_bytes():
    rgba = random_image(np.random.default_rng(9), 5, 3)
    # Y: 4 rows of 6 bytes 8 apart; Cb, Cr: 2 rows of 3 bytes 4 apart.
    y, u, v = bytearray(3 * 8 + 6), bytearray(4 + 3), bytearray(4 + 3)
    fbext.rgbaToYUV420(rgba, y, 8, u, 4, v, 4)
    want = reference_planes(rgba)
    assert bytes(y[24:]) == want[0][3].tobytes() and bytes(u[4:]) == want[1][1].tobytes()


def test_every_instruction_set_fills_the_same_planes():
    script = """
import hashlib, numpy as np, fbext
rng = np.random.default_rng(12)
rgba = rng.integers(0, 256, (37, 203, 4), dtype=np.uint8)
y, u, v = np.zeros((38, 210), np.uint8), np.zeros((19, 105), np.uint8), np.zeros((19, 105), np.uint8)
fbext.rgbaToYUV420(rgba, y, 210, u, 105, v, 105)
rgba[3:20, 5:140] = 255 - rgba[3:20, 5:140]
fbext.rgbaToYUV420(rgba, y, 210, u, 105, v, 105, 5, 3, 135, 17)
print(hashlib.sha256(y.tobytes() + u.tobytes() + v.tobytes()).hexdigest())
"""
    rng = np.random.default_rng(12)
    rgba = rng.integers(0, 256, (37, 203, 4), dtype=np.uint8)
    rgba[3:20, 5:140] = 255 - rgba[3:20, 5:140]
    y, u, v = reference_planes(rgba)
    padded = [np.pad(p, ((0, 0), (0, pitch - p.shape[1]))) for p, pitch in ((y, 210), (u, 105), (v, 105))]
    want = hashlib.sha256(b"".join(p.tobytes() for p in padded)).hexdigest()
    for level in ("portable", "sse2", "avx2", "avx512"):
        assert run_fresh(script, {"FBEXT_SIMD": level}).stdout.strip() == want, level


# Argument checks. The base call converts a 7 x 5 image into planes of pitch 8 (Y, 6 rows) and 4
# (Cb and Cr, 3 rows); each case changes one argument.
W, H = 7, 5


def base_arguments():
    rgba = random_image(np.random.default_rng(1), W, H)
    return [rgba, bytearray(8 * 6), 8, bytearray(4 * 3), 4, bytearray(4 * 3), 4]


def replace(index, value):
    def change(args):
        args[index] = value(args) if callable(value) else value
        return args
    return change


def extend(*more):
    return lambda args: args + list(more)


SOURCE_LAYOUT = "the source needs shape (height, width, 4) of bytes or (height, width) of 32-bit items"
INVALID = [
    # the source
    (replace(0, bytes(W * H * 4)), ValueError, SOURCE_LAYOUT),                       # flat
    (replace(0, np.zeros((H, W, 3), np.uint8)), ValueError, SOURCE_LAYOUT),
    (replace(0, np.zeros((H, W), np.uint8)), ValueError, SOURCE_LAYOUT),
    (replace(0, lambda args: args[0][:, ::2]), ValueError, "ndarray is not C-contiguous"),  # numpy's own
    (replace(0, 42), TypeError, None),
    # the planes' buffers
    (replace(1, bytes(48)), BufferError, None),                                      # read-only
    (replace(3, memoryview(bytes(12))), BufferError, None),
    (replace(5, memoryview(bytearray(24))[::2]), BufferError, None),                 # not contiguous
    (replace(5, "text"), TypeError, None),
    (replace(2, 2**31), OverflowError, None),
    # the planes' pitches and sizes, Y before Cb before Cr
    (replace(2, 7), ValueError, "yPitch below the width rounded up to even"),
    (replace(2, -8), ValueError, "yPitch below the width rounded up to even"),
    (replace(1, bytearray(8 * 5 + 5)), ValueError, "Y plane too small for yPitch and the height rounded up to even"),
    (replace(2, 9), ValueError, "Y plane too small for yPitch and the height rounded up to even"),
    (replace(4, 3), ValueError, "uPitch below half the width, rounded up"),
    (replace(3, bytearray(4 * 2 + 3)), ValueError, "U plane too small for uPitch and half the height, rounded up"),
    (replace(6, 0), ValueError, "vPitch below half the width, rounded up"),
    (replace(5, bytearray(0)), ValueError, "V plane too small for vPitch and half the height, rounded up"),
    (lambda args: replace(4, 2)(replace(6, 2)(args)), ValueError, "uPitch below half the width, rounded up"),
    # no two buffers overlap
    (replace(5, lambda args: args[3]), ValueError, "the planes overlap each other or the source"),
    (replace(3, lambda args: memoryview(args[1])[36:]), ValueError, "the planes overlap each other or the source"),
    (replace(1, lambda args: memoryview(args[0].reshape(-1))[:48]), ValueError,
     "the planes overlap each other or the source"),
    # the rectangle
    (extend(-1), ValueError, "top-left x,y out of range"),
    (extend(0, -1), ValueError, "top-left x,y out of range"),
    (extend(W + 1), ValueError, "top-left x,y out of range"),
    (extend(0, H + 1), ValueError, "top-left x,y out of range"),
    (extend(0, 0, -2), ValueError, "width out of range"),
    (extend(0, 0, W + 1), ValueError, "width out of range"),
    (extend(3, 0, W - 2), ValueError, "width out of range"),
    (extend(W, 0, 1), ValueError, "width out of range"),
    (extend(0, 0, 2 ** 31 - 1, 2 ** 31 - 1), ValueError, "width out of range"),  # sizing the work once overflowed
    (extend(0, 0, 1, -2), ValueError, "height out of range"),
    (extend(0, 2, 1, H - 1), ValueError, "height out of range"),
    (extend(0, 0, 1, 1, 0), TypeError, None),                                        # one argument too many
    (lambda args: args[:6], TypeError, None),
]


@pytest.mark.parametrize("change, error, message", INVALID)
def test_invalid_arguments_are_refused_with_nothing_written_or_kept(change, error, message):
    args = change(base_arguments())
    buffers = [a for a in args if isinstance(a, (bytearray, memoryview, np.ndarray))]
    contents = [bytes(a) if not isinstance(a, np.ndarray) else a.tobytes() for a in buffers]
    refs = [sys.getrefcount(a) for a in buffers]
    with pytest.raises(error) as raised:
        fbext.rgbaToYUV420(*args)
    if message is not None:
        assert str(raised.value) == message
    assert [bytes(a) if not isinstance(a, np.ndarray) else a.tobytes() for a in buffers] == contents
    assert [sys.getrefcount(a) for a in buffers] == refs
    for view in (a for a in args if isinstance(a, memoryview)):
        view.release()  # BufferError if the call kept its export
    for plane in args[1:6:2]:
        if isinstance(plane, bytearray):
            plane.extend(b"x")  # likewise


def test_the_base_call_of_the_table_succeeds():
    args = base_arguments()
    fbext.rgbaToYUV420(*args)
    assert bytes(args[1][:8]) == reference_planes(args[0])[0][0].tobytes()


def test_sources_over_the_32_bit_limits_raise_overflow_error():
    pixels = 2**29 + 1  # one row of 4-byte pixels, just over 2 GiB; its pages are never touched
    huge = mmap.mmap(-1, pixels * 4)
    try:
        row = memoryview(huge).cast("I", (1, pixels))
        with pytest.raises(OverflowError, match="^source rows longer than 2147483647 bytes$"):
            fbext.rgbaToYUV420(row, bytearray(), 0, bytearray(), 0, bytearray(), 0)
        row.release()  # raises BufferError if the call kept its export
    finally:
        huge.close()
    tall = np.zeros((2**31, 0), np.uint32)
    with pytest.raises(OverflowError, match="^source taller than 2147483647 rows$"):
        fbext.rgbaToYUV420(tall, bytearray(), 0, bytearray(), 0, bytearray(), 0)


def test_arguments_that_run_python_code_are_converted_before_any_buffer_is_taken():
    """A plane resized by an argument's __index__ is taken at its new size."""
    args = base_arguments()
    y = args[1]

    class Shrinking:
        def __index__(self):
            del y[8:]
            return 0

    with pytest.raises(ValueError, match="^Y plane too small"):
        fbext.rgbaToYUV420(*args, Shrinking())


# An independent decoder. The planes are encoded losslessly by x264 with the stream tagged BT.709
# limited range, and ffmpeg's decoder and scaler, reading the tags, turn them back into RGB. The
# pictures are flat 8 x 8 squares, so that chroma subsampling loses nothing, and what is left is
# the rounding of both conversions: at most 3 levels a channel. Tagged BT.601 instead, the same
# planes decode more than 20 levels off, so the tolerance does tell the matrices apart.
AVCOL_PRI_BT709 = AVCOL_TRC_BT709 = AVCOL_SPC_BT709 = 1
AVCOL_SPC_SMPTE170M = 6  # BT.601
AVCOL_RANGE_MPEG = 1     # limited range


def squares(rng, w, h):
    colours = rng.integers(0, 256, (h // 8 + 1, w // 8 + 1, 4), dtype=np.uint8)
    colours[0, :6, :3] = [[255, 0, 0], [0, 255, 0], [0, 0, 255], [255, 255, 255], [0, 0, 0], [0, 255, 255]]
    return np.ascontiguousarray(np.repeat(np.repeat(colours, 8, 0), 8, 1)[:h, :w])


def round_trip(images, colorspace):
    av = pytest.importorskip("av")
    h, w = images[0].shape[:2]
    out = io.BytesIO()
    with av.open(out, "w", format="mp4") as container:
        stream = container.add_stream("libx264", rate=10)
        stream.width, stream.height, stream.pix_fmt = w + w % 2, h + h % 2, "yuv420p"
        stream.options = {"crf": "0", "preset": "ultrafast"}
        context = stream.codec_context
        context.colorspace, context.color_range = colorspace, AVCOL_RANGE_MPEG
        context.color_primaries, context.color_trc = AVCOL_PRI_BT709, AVCOL_TRC_BT709
        frame = av.VideoFrame(stream.width, stream.height, "yuv420p")  # one frame, its planes refilled
        plane_args = [arg for plane in frame.planes for arg in (plane, plane.line_size)]
        for pts, rgba in enumerate(images):
            fbext.rgbaToYUV420(rgba, *plane_args)
            frame.pts = pts
            for packet in stream.encode(frame):
                container.mux(packet)
        for packet in stream.encode(None):
            container.mux(packet)
    out.seek(0)
    with av.open(out) as container:
        decoded = list(container.decode(video=0))
    assert [(f.colorspace, f.color_range) for f in decoded] == [(colorspace, AVCOL_RANGE_MPEG)] * len(images)
    return [f.to_ndarray(format="rgb24")[:h, :w] for f in decoded]


def test_an_independent_decoder_reading_the_bt709_tag_gets_the_pictures_back():
    rng = np.random.default_rng(20)
    images = [squares(rng, 63, 47) for _ in range(3)]
    errors = [np.abs(rgb.astype(int) - rgba[..., :3]).max() for rgb, rgba in
              zip(round_trip(images, AVCOL_SPC_BT709), images)]
    assert max(errors) <= 3, errors
    wrong = [np.abs(rgb.astype(int) - rgba[..., :3]).max() for rgb, rgba in
             zip(round_trip(images, AVCOL_SPC_SMPTE170M), images)]
    assert min(wrong) > 20, wrong
