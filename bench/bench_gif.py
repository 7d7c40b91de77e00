"""GIF and APNG exports of a scrolling segment against Pillow's save_all and ffmpeg's
palettegen/paletteuse on the same pictures and delays, measured side by side in one run.

The segments, 6 s at a picture a tenth of a second, recorded through the stream encoder so that
every picture is what the decoder makes of it: a terminal of antialiased text (DejaVu Sans Mono)
scrolling a line a picture; a browser-like page of text, buttons and a photo of many colours
scrolling 12 pixels a picture; and that page standing still while a line is typed at its
bottom and a clock ticks at its top (small changes, a box around both of most of the screen). The pictures and their delays are read back from the recording once;
`fbrec export` writes the GIF and APNG from the recording, Pillow and ffmpeg are handed the
pictures. Decoded frames of ours are compared with the pictures: exact where a frame's
changed pixels take at most 255 colours, else the PSNR is said.

Targets: GIF <= 1.1x the smaller of Pillow's and ffmpeg's, at >= 5x Pillow's speed; APNG <=
1.1x Pillow's size.

Run: PYTHONPATH=build/release/py3:python:bench python3 bench/bench_gif.py [--size 1280x720]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image, ImageDraw, ImageFont, ImageSequence

from fbrec.cli import export as exporting
from fbrec.recording import Writer
from fbrec.stream import Encoder
from fbrec.timeline import Timeline

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"
SECONDS, STEP = 6.0, 0.1


def text_lines(count):
    words = ("build", "passed", "warning:", "src/fbrec/cli/export.py", "0x7f3a", "ok", "error",
             "linking", "[100%]", "tests", "module", "frame", "=>", "12.5 ms", "done")
    rng = np.random.RandomState(7)
    return [" ".join(words[i] for i in rng.randint(0, len(words), 4 + k % 7))
            for k in range(count)]


def scrolling_frames(width, height):
    """RGB pictures of a terminal scrolling one line a step, and the RGB565 frames of them."""
    font = ImageFont.truetype(FONT, 14)
    line_px = 17
    rows = height // line_px - 1
    lines = text_lines(int(SECONDS / STEP) + rows + 1)
    out = []
    for k in range(int(SECONDS / STEP) + 1):
        image = Image.new("RGB", (width, height), (250, 250, 246))
        draw = ImageDraw.Draw(image)
        draw.rectangle((0, 0, width, 22), fill=(52, 56, 64))
        draw.text((8, 4), "terminal - make test", font=font, fill=(230, 230, 230))
        for row in range(rows):
            text = lines[k + row]
            colour = (180, 30, 30) if "error" in text else (20, 20, 20)
            draw.text((6, 26 + row * line_px), text, font=font, fill=colour)
        out.append(image)
    return out


def page_frames(width, height):
    """RGB pictures of a browser-like page scrolling smoothly, 12 pixels a step: text, coloured
    buttons and a photo-like picture of many colours."""
    font = ImageFont.truetype(FONT, 15)
    steps = int(SECONDS / STEP) + 1
    tall = height + steps * 12
    page = Image.new("RGB", (width, tall), (255, 255, 255))
    draw = ImageDraw.Draw(page)
    yy, xx = np.mgrid[0:260, 0:420].astype(np.float64)
    photo = np.stack([128 + 100 * np.sin(xx / 37.0) * np.cos(yy / 53.0),
                      120 + 90 * np.cos((xx + yy) / 41.0), 90 + 80 * np.sin(yy / 29.0)], -1)
    photo += np.random.RandomState(3).normal(0, 6, photo.shape)
    photo = Image.fromarray(np.clip(photo, 0, 255).astype(np.uint8))
    lines = text_lines(tall // 20)
    y = 10
    for k, text in enumerate(lines):
        if k % 12 == 3 and y + 280 < tall:
            page.paste(photo, (40, y))
            y += 280
        elif k % 9 == 5:
            draw.rounded_rectangle((40, y, 200, y + 30), 6, fill=(30, 110, 220))
            draw.text((56, y + 6), "Continue", font=font, fill=(255, 255, 255))
            y += 44
        draw.text((40, y), text.capitalize() + ".", font=font, fill=(34, 34, 34))
        y += 22
    return [page.crop((0, k * 12, width, k * 12 + height)) for k in range(steps)]


def typing_frames(width, height):
    """RGB pictures of a still page of text and a photo, a line typed a letter a step at the
    bottom left and a clock ticking at the top right: each change is small, the box around
    both is most of the screen."""
    font = ImageFont.truetype(FONT, 15)
    page = page_frames(width, height)[0]
    typed = "git commit -m 'the masks are taken out of the bytes' && git push origin share"
    out = []
    for k in range(int(SECONDS / STEP) + 1):
        image = page.copy()
        draw = ImageDraw.Draw(image)
        draw.rectangle((0, height - 30, width, height), fill=(250, 250, 246))
        draw.text((8, height - 24), "$ " + typed[:k], font=font, fill=(20, 20, 20))
        draw.rectangle((width - 150, 0, width, 24), fill=(52, 56, 64))
        draw.text((width - 140, 4), "13:04:%04.1f" % (17 + k * STEP), font=font,
                  fill=(230, 230, 230))
        out.append(image)
    return out


CONTENTS = {"terminal": scrolling_frames, "page": page_frames, "typing": typing_frames}


def to_rgb565(image):
    a = np.asarray(image, np.uint16)
    words = (a[..., 0] >> 3) << 11 | (a[..., 1] >> 2) << 5 | a[..., 2] >> 3
    return words.astype("<u2").tobytes()


class Clock(object):
    """The writer's clock: the recording's times are the steps', exactly."""
    now = 0.0

    def __call__(self):
        return self.now


def record(directory, images):
    width, height = images[0].size
    clock = Clock()
    encoder = Encoder(width, height)
    with Writer(directory, width, height, clock=clock) as writer:
        for k, image in enumerate(images):
            clock.now = k * STEP
            writer.append(encoder.update(to_rgb565(image)))
        clock.now = len(images) * STEP


def pictures(directory):
    """[(seconds, RGB image)] of every whole update, as the export sees them."""
    timeline = Timeline(directory, use_index=False)
    out = []
    for seconds, point in timeline.updates.events():
        picture = timeline.picture_of(point)
        width, height = picture.size
        rgba = np.frombuffer(bytes(picture.rgba), np.uint8).reshape(-1, picture.grid_size[0], 4)
        out.append((seconds, Image.fromarray(rgba[:height, :width, :3].copy())))
    return out, timeline.duration


def durations_ms(shown, end):
    times = [t for t, _ in shown] + [end]
    edges = [int(round(t * 1000)) for t in times]
    return [b - a for a, b in zip(edges, edges[1:])]


def timed(function):
    cpu, wall = time.process_time(), time.perf_counter()
    function()
    return time.perf_counter() - wall, time.process_time() - cpu


def psnr_and_exact(path, shown):
    worst, exact = float("inf"), 0
    with Image.open(path) as image:
        for (_, want), frame in zip(shown, ImageSequence.Iterator(image)):
            got = np.asarray(frame.convert("RGB"), np.float64)
            mse = np.mean((got - np.asarray(want, np.float64)) ** 2)
            worst = min(worst, float("inf") if mse == 0 else 10 * np.log10(255.0 ** 2 / mse))
            exact += mse == 0
        frames = image.n_frames
    return worst, exact, frames


def ffmpeg_gif(shown, delays, work):
    """ffmpeg's two-pass palette, frames handed over with their own durations."""
    listing = os.path.join(work, "list.txt")
    with open(listing, "w") as f:
        for k, ((_, image), ms) in enumerate(zip(shown, delays)):
            name = os.path.join(work, "f%04d.png" % k)
            image.save(name, compress_level=1)
            f.write("file '%s'\nduration %.3f\n" % (name, ms / 1000.0))
        f.write("file '%s'\n" % name)
    out = os.path.join(work, "ffmpeg.gif")

    def run():
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "concat", "-safe", "0", "-i", listing,
                        "-vf", "split[a][b];[a]palettegen[p];[b][p]paletteuse", "-fps_mode",
                        "vfr", out], check=True)
    return out, timed(run)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", default="1280x720")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--content", choices=sorted(CONTENTS) + ["all"], default="all")
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.split("x"))
    for content in sorted(CONTENTS) if args.content == "all" else (args.content,):
        run(content, width, height, args.rounds)


def run(content, width, height, rounds):
    work = tempfile.mkdtemp(prefix="bench-gif-")
    try:
        rec = os.path.join(work, "rec")
        record(rec, CONTENTS[content](width, height))
        shown, end = pictures(rec)
        delays = durations_ms(shown, end)
        images = [image for _, image in shown]
        print("\n%s: %d pictures of %dx%d over %.1f s, one every %.1f s"
              % (content, len(images), width, height, end, STEP))
        results = {}

        def ours(suffix):
            out = os.path.join(work, "ours" + suffix)
            return out, lambda: exporting.export(rec, out, force=True, use_index=False,
                                                 report=lambda message: None)

        def pillow(suffix):
            out = os.path.join(work, "pillow" + suffix)
            kind = "GIF" if suffix == ".gif" else "PNG"
            return out, lambda: images[0].save(out, format=kind, save_all=True,
                                               append_images=images[1:], duration=delays, loop=0)

        # In alternation, best of each: a burst of load on the shared machine hits both alike.
        for _ in range(rounds):
            for name, (out, job) in (("ours.gif", ours(".gif")), ("pillow.gif", pillow(".gif")),
                                     ("ours.png", ours(".png")), ("pillow.png", pillow(".png"))):
                wall, cpu = timed(job)
                best = results.get(name)
                if best is None or wall < best[1]:
                    results[name] = (out, wall, cpu)
        ff_out, (ff_wall, ff_cpu) = ffmpeg_gif(shown, delays, work)
        results["ffmpeg.gif"] = (ff_out, ff_wall, ff_cpu)

        print("\n%-12s %10s %9s %9s" % ("", "bytes", "wall s", "cpu s"))
        for name in ("ours.gif", "pillow.gif", "ffmpeg.gif", "ours.png", "pillow.png"):
            out, wall, cpu = results[name]
            print("%-12s %10d %9.3f %9.3f" % (name, os.path.getsize(out), wall, cpu))
        size = lambda name: os.path.getsize(results[name][0])
        gif_ratio = size("ours.gif") / min(size("pillow.gif"), size("ffmpeg.gif"))
        speed = results["pillow.gif"][1] / results["ours.gif"][1]
        png_ratio = size("ours.png") / size("pillow.png")
        print("\nGIF size / smaller of Pillow and ffmpeg  %.3f  (target <= 1.1: %s)"
              % (gif_ratio, "met" if gif_ratio <= 1.1 else "MISSED"))
        print("GIF speed, Pillow's wall / ours          %.1fx   (target >= 5: %s)"
              % (speed, "met" if speed >= 5 else "MISSED"))
        print("APNG size / Pillow's                     %.3f  (target <= 1.1: %s)"
              % (png_ratio, "met" if png_ratio <= 1.1 else "MISSED"))
        for name in ("ours.gif", "pillow.gif", "ffmpeg.gif", "ours.png"):
            worst, exact, frames = psnr_and_exact(results[name][0], shown)
            print("%-12s frames %3d, exact %3d, lowest PSNR %s" % (
                name, frames, exact, "inf (all exact)" if worst == float("inf") else "%.1f dB" % worst))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
