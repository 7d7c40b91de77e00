"""Recordings for the playback tests, and the full replay they are compared with (2.7 and 3).

The session is screen-like: flat background tiles and a window of text-like raw tiles moving
over it, a few colours only (so GIF frames stay exact). Chunks are single 512-byte blocks, so
raw tile records straddle chunks and many files start with a record pending.
"""

from __future__ import absolute_import, division

import os
import random
import shutil
import struct

from fbrec import datafile, digests, files, layout
from fbrec.recording import Reader, frame_rgba, replay
from fbrec.stream import Encoder, rgb565

from frames import FakeClock, random_frame

PAPER, INK, TITLE = rgb565(250, 250, 245), rgb565(30, 30, 60), rgb565(40, 70, 200)
CHUNK_SECONDS = 0.1


def _background(tx, ty):
    return rgb565(40 + (tx % 8) * 24, 80 + (ty % 4) * 40, 140)


def text_frames(width, height, steps, seed=5, black_left_px=0):
    """RGB565 frames: a background, then a 5x3-tile window stepping right and down."""
    rng = random.Random(seed)
    tiles_w, tiles_h = (width + 15) // 16, (height + 15) // 16
    words = [0] * (width * height)

    def paint_tile(tx, ty, pixel):
        for y in range(ty * 16, min(ty * 16 + 16, height)):
            for x in range(tx * 16, min(tx * 16 + 16, width)):
                words[y * width + x] = 0 if x < black_left_px else pixel(x - tx * 16, y - ty * 16)

    def text_tile():
        ink = set((x, y) for x in range(16) for y in range(4, 12) if x % 4 != 0 and rng.random() < 0.45)
        return lambda x, y: INK if (x, y) in ink else PAPER

    for ty in range(tiles_h):
        for tx in range(tiles_w):
            paint_tile(tx, ty, lambda x, y, c=_background(tx, ty): c)
    frames = [struct.pack("<%dH" % len(words), *words)]
    for step in range(steps):
        x0, y0 = 1 + step % (tiles_w - 5), step % (tiles_h - 3)
        for ty in range(y0, y0 + 3):
            for tx in range(x0, x0 + 5):
                paint_tile(tx, ty, (lambda x, y: TITLE) if ty == y0 else text_tile())
        frames.append(struct.pack("<%dH" % len(words), *words))
    return frames


def synthetic_session(steps):
    """(width, height, frames) of the package's bundled synthetic session."""
    from fbrec.synthetic import SyntheticSession
    source = SyntheticSession(steps=steps)
    return source.width, source.height, list(source.frames())


def write_recording(directory, width, height, frames, chunk_bytes=512, idle_tail=0.0):
    """A recording of the frames' updates cut into chunks, each file CHUNK_SECONDS apart;
    idle_tail: seconds more without a file before the writer closes (its end mark)."""
    from fbrec.recording import Writer
    clock = FakeClock()
    encoder = Encoder(width, height)
    stream = b"".join(encoder.update(frame) for frame in frames)
    with Writer(directory, width, height, clock=clock) as writer:
        for offset in range(0, len(stream), chunk_bytes):
            writer.append(stream[offset:offset + chunk_bytes])
            clock.now += CHUNK_SECONDS
        clock.now += idle_tail
    return Reader(directory)


def write_timed_recording(directory, width, height, frames, times, end, start_utc=None,
                          start_us=None):
    """A recording of each frame's update as one file at its time (seconds), closed at end;
    start_utc: when its first file was recorded, seconds since 1970, or start_us: the times
    file's start (UTC) in microseconds (default: now)."""
    from fbrec.recording import Writer
    clock = FakeClock()
    origin = clock.now
    encoder = Encoder(width, height)
    if start_utc is not None:
        start_us = int(round((start_utc - times[0]) * 1e6))
    with Writer(directory, width, height, clock=clock, start_us=start_us) as writer:
        for frame, seconds in zip(frames, times):
            clock.now = origin + seconds
            writer.append(encoder.update(frame))
        clock.now = origin + end
    return Reader(directory)


def copied(directory, tmp_path):
    """A copy of the recording at directory, as tmp_path/rec, for a test to spoil."""
    import shutil
    target = tmp_path / "rec"
    shutil.copytree(str(directory), str(target))
    return target


def full_replay(directory, number, scale=1.0, full_range=False):
    """(rgba, size) of the frame after file `number`, replayed from the first file (full_range:
    as the tools show it)."""
    reader = Reader(directory)
    player = None
    for player, _, _ in replay(reader, stop=(reader.first if number is None else number + 1) or 1):
        pass
    return frame_rgba(player.width, player.height, scale, full_range)


def grey_shown(rgb):
    """How the tools show a picture (height x width x 3 as the frame holds it) turned grey:
    the module's grey level g of each pixel, read full range as red is, g | g >> 5, in all three
    channels (numpy, Python 3)."""
    import numpy as np
    grey = (rgb.astype(np.int32).sum(axis=2) // 3).astype(np.uint8)
    return np.repeat((grey | grey >> 5)[..., None], 3, axis=2)


def shown_after_rgb565(rgb):
    """What the tools show of a picture (height x width x 3 levels) sent in RGB565: each level
    rounded to the nearest code and read back full range (numpy, Python 3)."""
    import numpy as np
    from fbrec.stream import NEAREST5, NEAREST6
    shown = []
    for nearest, bits in ((NEAREST5, 5), (NEAREST6, 6), (NEAREST5, 5)):
        codes = np.frombuffer(bytes(nearest), np.uint8)
        shown.append((codes << (8 - bits) | codes >> (2 * bits - 8)).astype(np.uint8))
    return np.dstack([shown[c][rgb[..., c]] for c in range(3)])


def full_range_of_rgb565(words):
    """The R, G, B levels the tools show for an array of RGB565 words (numpy, Python 3)."""
    import numpy as np
    words = np.asarray(words).astype(np.uint16)
    r, g, b = words >> 11, words >> 5 & 0x3F, words & 0x1F
    return np.stack([r << 3 | r >> 2, g << 2 | g >> 4, b << 3 | b >> 2], axis=-1).astype(np.uint8)


def rewrite_data(path, change):
    """Rewrites a data file's logical bytes as change(bytes) makes them, stored in the kind the
    file had: damage to a chunk reads the same in a compressed recording as in a bare one."""
    stored = files.read_whole(path)
    data = change(datafile.decode(stored))
    if datafile.is_compressed(stored) and not datafile.is_compressed(data):
        data = datafile.encode(data)
    files.write_atomic(path, data)


def damage(directory, number, how):
    """Damages one data file: 'missing', 'header' (an impossible carry-over pair) or 'short'."""
    path = layout.data_path(directory, number)
    if how == "missing":
        import os
        os.remove(path)
        return
    if how == "header":
        rewrite_data(path, lambda data: layout.pack_chunk_header(7, 9, 0, 0) +
                     data[layout.CHUNK_HEADER_BYTES:])
    else:
        rewrite_data(path, lambda data: data[:10])


def frames_by_number(directory, scale=1.0, full_range=False):
    """{file number: (rgba, size)} of a replay from the first file, read after every file
    (full_range: as the tools show it)."""
    frames = {}
    player = None
    for player, chunk, _ in replay(Reader(directory)):
        if player is not None:
            frames[chunk.number] = frame_rgba(player.width, player.height, scale, full_range)
    return frames


def whole_numbers(directory):
    """Numbers of the files after which the screen shows whole updates, found without the
    package's update scan: the recordings here pad every update to its block's end, so an
    update starts at a file's first byte, with nothing pending, with the first-tile bit."""
    import struct
    reader = Reader(directory)
    whole = []
    for number in reader.numbers:
        following = layout.data_path(directory, number + 1)
        try:
            data = datafile.read_logical(following)[:layout.CHUNK_HEADER_BYTES + 4]
        except files.UnreadableFile:
            whole.append(number)  # the last file
            continue
        needed = layout.unpack_chunk_header(data)[0]
        if not needed and len(data) == 20 and struct.unpack_from("<H", data, 18)[0] & 0x8000:
            whole.append(number)
    return whole


def whole_number_at(directory, seconds):
    """The last file recorded by `seconds` after which the screen is whole, or None."""
    reader = Reader(directory)
    found = None
    for number in whole_numbers(directory):
        if reader.time_of(number) <= seconds + 1e-9:
            found = number
    return found


def relabel_times(directory, change):
    """Rewrites the flags of every file time in the times file as change(number, flags) says,
    each record's check made anew: a times file that lies and reads as sound."""
    path = layout.times_path(directory)
    with open(path, "rb") as f:
        data = f.read()
    out = [data[:24]]
    for number, flags, micros in layout.parse_times(data).records:
        if not flags & layout.FLAG_END:
            flags = change(number, flags)
        out.append(layout.pack_time_record(number, flags, micros))
    files.write_atomic(path, b"".join(out))


def write_bare_recording(directory, width, height, stream, chunk_bytes, seconds):
    """The layout as a plain script writes it: data files and the head file, no times file.
    Returns the number of files."""
    import os
    import fbext
    os.mkdir(directory)
    fbext.createBuffer(width, height)
    chunks = [stream[i:i + chunk_bytes] for i in range(0, len(stream), chunk_bytes)]
    for number, chunk in enumerate(chunks):
        needed, size = fbext.record()
        files.write_atomic(layout.data_path(directory, number),
                           layout.pack_chunk_header(needed, size, width, height) + chunk)
        fbext.videoSink(chunk)
    files.write_atomic(layout.head_path(directory), layout.pack_head(0, len(chunks), seconds))
    return len(chunks)


# A recording of millions of tiny files (the times file past what was once read whole).
LONG_WIDTH, LONG_HEIGHT = 64, 32
LONG_STEP_US = 100000  # 10 chunks a second
# A file system takes some 65000 names for one file: the empty chunks are links to a few.
LINKS_PER_FILE = 60000


def _template(directory):
    """The three kinds of file the long recording holds, as the library's Writer wrote them:
    [(data file bytes, its time record's flags, its logical bytes)] of a whole frame, a changed
    tile, an empty chunk."""
    from fbrec.recording import Writer
    rng = random.Random(3)
    encoder = Encoder(LONG_WIDTH, LONG_HEIGHT)
    first = encoder.update(random_frame(rng, LONG_WIDTH, LONG_HEIGHT))
    change = encoder.update(random_frame(rng, LONG_WIDTH, LONG_HEIGHT, flat_share=1.0))
    clock = FakeClock()
    with Writer(directory, LONG_WIDTH, LONG_HEIGHT, clock=clock) as writer:
        for chunk in (first, change, b""):
            writer.append(chunk)
            clock.now += 0.1
    flags = dict((n, f) for n, f, _ in layout.parse_times(
        open(layout.times_path(directory), "rb").read()).records if not f & layout.FLAG_END)
    return [(open(layout.data_path(directory, n), "rb").read(), flags[n],
             datafile.read_logical(layout.data_path(directory, n))) for n in range(3)]


def write_long_recording(directory, count, change_every, spare):
    """What the Writer leaves after `count` chunks at 10 a second, a head rewrite's end mark
    every second chunk and a close a second after the last: a whole frame first, a changed
    tile every `change_every` files, empty chunks between (links to files made in the folder
    `spare`, which must be there), and the digests file its Chain writes."""
    (frame, frame_flags, frame_logical), (change, change_flags, change_logical), \
        (empty, empty_flags, empty_logical) = _template(spare + "-t")
    os.mkdir(directory)
    start_us = 1700000000 * 10 ** 6
    chain = digests.Chain(directory, start_us, LONG_WIDTH, LONG_HEIGHT, kept=False)
    sources = []
    with open(layout.times_path(directory), "wb") as times:
        times.write(layout.pack_times_preamble(start_us))
        records = []
        for n in range(count):
            if n == 0 or n % change_every == 0:
                with open(layout.data_path(directory, n), "wb") as f:
                    f.write(frame if n == 0 else change)
                flags, logical = (frame_flags, frame_logical) if n == 0 else \
                    (change_flags, change_logical)
            else:
                if len(sources) * LINKS_PER_FILE <= n:
                    sources.append(os.path.join(spare, "empty-%d" % len(sources)))
                    with open(sources[-1], "wb") as f:
                        f.write(empty)
                os.link(sources[-1], layout.data_path(directory, n))
                flags, logical = empty_flags, empty_logical
            chain.add_file(n, flags, n * LONG_STEP_US, (logical,))
            records.append(layout.pack_time_record(n, flags, n * LONG_STEP_US))
            if n % 2:
                records.append(layout.pack_time_record(n + 1, layout.FLAG_END, n * LONG_STEP_US))
            if len(records) > 65536:
                times.write(b"".join(records))
                records = []
        records.append(layout.pack_time_record(count, layout.FLAG_END, count * LONG_STEP_US))
        times.write(b"".join(records))
    seconds = (count * LONG_STEP_US) // 10 ** 6
    head = layout.pack_head(0, count, seconds)
    with open(layout.head_path(directory), "wb") as f:
        f.write(head)
    chain.close(head, count * LONG_STEP_US)
    chain.release()


def grow_long_recording(directory, more):
    """`more` files after the last of a recording write_long_recording made (empty chunks,
    links to its file 1, as a writer renames them into place), their times and an end mark."""
    reader = Reader(directory)
    flags = reader.flags_of(reader.first + 1)
    end = reader.first + reader.count
    with open(layout.times_path(directory), "ab") as times:
        for n in range(end, end + more):
            os.link(layout.data_path(directory, reader.first + 1), layout.data_path(directory, n))
            times.write(layout.pack_time_record(n, flags, n * LONG_STEP_US))
        times.write(layout.pack_time_record(end + more, layout.FLAG_END,
                                            (end + more) * LONG_STEP_US))


def remove_long_recording(directory):
    """Removes a recording of millions of files: in number order, some twenty times faster
    than in the directory's."""
    first, count, _ = layout.unpack_head(open(layout.head_path(directory), "rb").read())
    for n in range(first, first + count):
        os.unlink(layout.data_path(directory, n))
    shutil.rmtree(directory)
