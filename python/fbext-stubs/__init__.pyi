"""Tile stream decoder, framebuffer and readout for remote-display viewers."""

from os import PathLike
from typing import Any, Literal, overload

from typing_extensions import Buffer

__version__: str

def createBuffer(w: int, h: int, /) -> None:
    """Makes the frame store for w x h pixels (0-1920 x 0-1600): black, every tile unchanged."""
def videoSink(data: Buffer, pos: int = 0, /) -> tuple[int, int]:
    """Decodes a live chunk from offset pos; returns (ret, hasfirst): ret 0 when decoded to its end, 1 when 1-3 trailing bytes were left or only a pending tile grew; hasfirst 1 when a tile with the first-tile bit was decoded since the last successful call."""
def record() -> tuple[int, int]:
    """The carry-over before the next chunk: (516, bytes held of a cut raw tile), or (0, 0)."""
def setChangedArray() -> None:
    """Marks every tile changed."""
def clearbuffer(w: int, h: int, /) -> None:
    """Blackens the frame as w x h pixels within the store's allocation; every tile unchanged."""
def playvideo(wholedata: Buffer, wholepos: int = 0, /) -> tuple[int, int]:
    """Replays a recorded chunk (<iiii header needed, size, w, h, then the chunk); returns (w, h) from its header."""
def findrechead(temp: Buffer, /) -> tuple[int, int, int]:
    """Reads a 12-byte head file: (headfile, filesnum, moviefr), moviefr = filesnum // recording seconds (0 when those are 0)."""
@overload
def removefiles(dirname: str | PathLike[str], prehead: int, curhead: int, macflag: int, /) -> tuple[str, int]:
    """Removes dirname/N.out for prehead <= N < curhead; returns (the last path built, curhead - prehead)."""
@overload
def removefiles(dirname: bytes | PathLike[bytes], prehead: int, curhead: int, macflag: int, /) -> tuple[bytes, int]:
    """Removes dirname/N.out for prehead <= N < curhead; returns (the last path built, curhead - prehead)."""
def toRGBString(tx: int, ty: int, w: int = 1, h: int = 1, scale: float = 1.0,
                expand: Literal["shift", "replicate"] = "shift", /) -> tuple[bytes, tuple[int, int]]:
    """The w x h tiles from tile (tx, ty) as (RGBA bytes row by row, (width, height)); shrunk by exact area averaging to int(scale * 16) pixels a tile side when scale < 1. expand 'shift' reads the frame's pixels as they stand (each channel at the top of its byte: white 248, 252, 248); 'replicate' reads them full range, the top bits copied into the low ones (r5 << 3 | r5 >> 2, g6 << 2 | g6 >> 4: white 255, 255, 255), the shrink averaging those values."""
def toRGBInto(canvas: Buffer, tx: int, ty: int, w: int = 1, h: int = 1, scale: float = 1.0, x: int = 0, y: int = 0,
              order: Literal["RGBA", "BGRA"] = "RGBA", expand: Literal["shift", "replicate"] = "shift", /) -> tuple[int, int]:
    """Writes what toRGBString(tx, ty, w, h, scale, expand) returns into canvas at its pixel (x, y), in order 'RGBA' or, with red and blue swapped as in most 32-bit window surfaces, 'BGRA'; returns (width, height) written."""
def frameView() -> memoryview:
    """A read-only memoryview of the live framebuffer, shape (frameHeight, frameWidth, 4), format 'B', no copy: the pixels as they stand (toRGBString's expand 'shift')."""
def tileRecords() -> bytes:
    """The frame packed back into tile records, row by row: flat where a tile is one RGB565 word, raw otherwise; undecoded tiles left out."""
def rgbaToYUV420(rgba: Buffer, Y: Buffer, yPitch: int, U: Buffer, uPitch: int, V: Buffer, vPitch: int, x: int = 0,
                 y: int = 0, w: int = -1, h: int = -1, /) -> None:
    """Converts the 2x2 blocks that the rectangle (x, y, w, h) of the RGBA picture touches into BT.709 limited-range yuv420p planes, in place."""
def getChanges(ty: int, tw: int, /) -> list[tuple[int, int]]:
    """Reads and clears the changed tiles among the first tw of tile row ty: a list of runs (start, length) in tile columns."""
def toGreyscale(set: int = 1, /) -> None:
    """Turns the frame grey; unless set is 0, every tile is marked changed."""
def getStats(*args: Any) -> tuple[int, int]:
    """(padding, bogus): padding markers and tiles outside the frame since the last call; both then zeroed."""
def getBlackEdges(w: int, h: int, /) -> tuple[int, int, int, int]:
    """(left, right, top, bottom): black columns and rows at the edges of the w x h pixels at the top-left, each 0-74; a side pair where either reaches 75 reads (0, 0)."""
