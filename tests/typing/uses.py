"""Checked by mypy --strict against the installed stub: the calls a viewer makes type-check, and
each `type: ignore` marks a call the stub must refuse (an unneeded ignore is an error)."""

import pathlib

import fbext

version: str = fbext.__version__
fbext.createBuffer(64, 32)
ret, hasfirst = fbext.videoSink(bytearray(b"\x00\xf8\x00\x40"), 0)
pixels, (width, height) = fbext.toRGBString(0, 0, 2, 1, 0.5)
full, (full_w, full_h) = fbext.toRGBString(0, 0, 2, 1, 0.5, "replicate")
fbext.toRGBInto(bytearray(2048), 0, 0, 2, 1, 1.0, 0, 0, "BGRA", "replicate")
runs: list[tuple[int, int]] = fbext.getChanges(0, 4)
left, right, top, bottom = fbext.getBlackEdges(64, 32)
headfile, filesnum, moviefr = fbext.findrechead(memoryview(bytes(12)))
text_path, tried = fbext.removefiles(pathlib.Path("/nonexistent"), 0, 1, 1)
byte_path, _ = fbext.removefiles(b"/nonexistent", 0, 1, 1)
text_path.upper() + "x"
byte_path.upper() + b"x"
padding, bogus = fbext.getStats()
luma, cb, cr = bytearray(64 * 32), bytearray(32 * 16), bytearray(32 * 16)
fbext.rgbaToYUV420(fbext.frameView(), luma, 64, cb, 32, cr, 32, 0, 0, 16, 16)

fbext.createBuffer("64", 32)  # type: ignore[arg-type]
fbext.videoSink("text")  # type: ignore[arg-type]
fbext.toRGBString(0, 0, w=2)  # type: ignore[call-arg]
fbext.toRGBString(0, 0, 1, 1, 1.0, "full")  # type: ignore[arg-type]
fbext.record(1)  # type: ignore[call-arg]
fbext.rgbaToYUV420(bytearray(16), bytearray(4), 2, bytearray(1), 1, bytearray(1), 1, x=1)  # type: ignore[call-arg]
