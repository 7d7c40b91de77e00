"""--fit: a picture larger than the module's frame store scaled down to fit it, its shape kept.

The default, "area", is exact area averaging: each output pixel is the mean of the input area
it covers, pixels cut by its edges counted by the share that falls inside. The other names are
Pillow's resampling filters.
"""

from __future__ import absolute_import, division

from fbrec.cli import extras
from fbrec.geometry import MAX_HEIGHT_PX, MAX_WIDTH_PX

FILTERS = ("area", "nearest", "box", "bilinear", "hamming", "bicubic", "lanczos")


def fitted_size(width, height):
    """The largest size within the frame store with width:height's shape (rounded)."""
    if width <= MAX_WIDTH_PX and height <= MAX_HEIGHT_PX:
        return width, height
    if width * MAX_HEIGHT_PX >= height * MAX_WIDTH_PX:
        return MAX_WIDTH_PX, min(MAX_HEIGHT_PX, max(1, (height * MAX_WIDTH_PX + width // 2) // width))
    return min(MAX_WIDTH_PX, max(1, (width * MAX_HEIGHT_PX + height // 2) // height)), MAX_HEIGHT_PX


def _area_taps(size_in, size_out):
    """(input index, weight) arrays of size_out x taps: the share of each input pixel in each
    output pixel. Positions count in 1/size_out of an input pixel, so every overlap is a whole
    number: input pixel j spans [j*size_out, (j+1)*size_out), output i [i*size_in, (i+1)*size_in)."""
    np = extras.need("numpy", "screen")
    taps = -(-size_in // size_out) + 1
    out = np.arange(size_out)[:, None]
    index = out * size_in // size_out + np.arange(taps)
    lo = np.maximum(index * size_out, out * size_in)
    hi = np.minimum((index + 1) * size_out, (out + 1) * size_in)
    weight = (np.maximum(hi - lo, 0) / size_in).astype(np.float32)
    return np.minimum(index, size_in - 1), weight


def _pass(pixels, index, weight):
    """One axis (the first) of the area average, as row gathers: whole rows copied, not columns."""
    np = extras.need("numpy", "screen")
    out = np.zeros((len(index),) + pixels.shape[1:], np.float32)
    term = np.empty_like(out)
    for tap in range(index.shape[1]):
        np.multiply(pixels[index[:, tap]], weight[:, tap, None, None], out=term)
        out += term
    return out


class Fit(object):
    """Scales height x width x channels uint8 pictures to `size` with the named filter.

    Given the box of the input that changed since the last call, the area average redoes only
    the output pixels that box reaches.
    """

    def __init__(self, width, height, name="area"):
        self.size = fitted_size(width, height)
        self.name = name
        self._np = extras.need("numpy", "screen")
        self._last = None
        if name == "area":
            self._rows = _area_taps(height, self.size[1])
            self._cols = _area_taps(width, self.size[0])
        else:
            self._image = extras.need("PIL.Image", "image")
            self._filter = getattr(self._image.Resampling, name.upper())

    def __call__(self, pixels, changed=None):
        """The picture scaled; changed: (top, bottom, left, right) input pixels that differ
        from the last call's, bottom and right exclusive (None: all)."""
        if self.name != "area":
            mode = {3: "RGB", 4: "RGBX"}[pixels.shape[2]]
            image = self._image.frombuffer(mode, pixels.shape[1::-1], pixels.tobytes(), "raw", mode, 0, 1)
            shrunk = image.resize(self.size, self._filter)
            return self._np.asarray(shrunk).reshape(self.size[1], self.size[0], pixels.shape[2])
        np = self._np
        if self._last is None or changed is None:
            self._last = np.zeros((self.size[1], self.size[0], pixels.shape[2]), np.uint8)
            changed = (0, pixels.shape[0], 0, pixels.shape[1])
        top, bottom = self._reach(self._rows[0], changed[0], changed[1])
        left, right = self._reach(self._cols[0], changed[2], changed[3])
        rows, cols = self._rows[0][top:bottom], self._cols[0][left:right]
        first_col, end_col = cols.min(), cols.max() + 1
        # Rows first, over the columns the changed output reaches; then the columns, the band
        # turned on its side so that this pass gathers rows too.
        tall = _pass(pixels[:, first_col:end_col], rows, self._rows[1][top:bottom])
        wide = _pass(np.ascontiguousarray(tall.transpose(1, 0, 2)), cols - first_col,
                     self._cols[1][left:right])
        self._last = self._last.copy()
        self._last[top:bottom, left:right] = np.rint(wide.transpose(1, 0, 2))
        return self._last

    @staticmethod
    def _reach(index, first, end):
        """The output pixels [a, b) whose taps include input pixels [first, end)."""
        np = extras.need("numpy", "screen")
        touched = np.nonzero(((index >= first) & (index < end)).any(axis=1))[0]
        return int(touched[0]), int(touched[-1]) + 1
