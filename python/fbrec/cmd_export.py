"""fbrec export DIR OUT: a recording as a video, an animation or a directory of PNG files."""

from __future__ import absolute_import, division

import sys
import time

from fbrec import console, encoders, options
from fbrec.errors import FbrecError, UsageError
from fbrec.progress import Progress
from fbrec.layout import writer_holding
from fbrec.timeline import Timeline

FOLLOW_POLL_SECONDS = 0.2
FOLLOW_LAG_SECONDS = 1.0


def add_parser(subparsers):
    parser = subparsers.add_parser(
        "export", help="write a recording as MP4/MKV/WebM, GIF/APNG/WebP or numbered PNG files",
        description="Writes a recording as a video (.mp4, .mkv: H.264; .webm: VP9), an animation "
                    "(.gif, .png, .webp) or, for a directory, one PNG per frame.")
    parser.add_argument("dir", help="the recording's directory")
    parser.add_argument("out", help="output file, its format chosen by the suffix, or a directory")
    parser.add_argument("--fps", type=options.positive_float,
                        help="frames per second (default: the recording's chunk rate)")
    parser.add_argument("--from", dest="start", type=options.seconds, default=0.0,
                        metavar="SECONDS", help="first frame's time")
    parser.add_argument("--to", dest="stop", type=options.seconds, metavar="SECONDS",
                        help="last frame's time (default: the end)")
    options.add_picture_options(parser)
    parser.add_argument("--crop-black", action="store_true",
                        help="cut the black borders, measured on the last frame exported")
    parser.add_argument("--force", action="store_true", help="overwrite OUT")
    parser.add_argument("--follow", action="store_true",
                        help="export a recording that is still being written, as it grows")
    options.add_index_option(parser)
    parser.set_defaults(run=run)
    return parser


def run(args):
    stats = export(args)
    print("%s: %d frames, %dx%d, %.1f s from %s" % (
        args.out, stats["frames"], stats["size"][0], stats["size"][1], stats["seconds"], args.dir))
    return 0


def _check(args):
    encoders.kind_of(args.out)  # an unknown suffix fails here, before any work
    console.check_output(args.out, args.force)
    holder = writer_holding(args.dir)
    if holder and not args.follow:
        raise FbrecError("%s: being recorded (%s is held); --follow to export it as it grows"
                         % (args.dir, holder))
    if args.stop is not None and args.stop < args.start:
        raise UsageError("--to %g is before --from %g" % (args.stop, args.start))


def export(args, report=None):
    """Runs the export; returns frame count, size, recording seconds and the time shares."""
    _check(args)
    report = report or (lambda message: sys.stderr.write(message + "\n"))
    started = time.time()
    timeline = Timeline(args.dir, scale=args.scale, grey=args.grey, use_index=not args.no_index,
                        report=report)
    fps = args.fps or timeline.rate
    if args.start > timeline.duration and not args.follow:
        raise FbrecError("%s: --from %g is past the end (%.1f s)" % (args.dir, args.start, timeline.duration))
    stop = args.stop
    if args.crop_black:
        end = timeline.duration if stop is None else min(stop, timeline.duration)
        timeline.measure_black_edges(end)
    total = None if args.follow else int((min(stop if stop is not None else 1e18, timeline.duration)
                                          - args.start) * fps + 1e-9) + 1
    progress = Progress("export", total=total)
    encoder, size, encoder_seconds = None, None, 0.0
    try:
        for picture in _pictures(timeline, fps, args.start, stop, args.follow):
            rgba = options.rgba_view(picture, size)
            if encoder is None:
                size = picture.size
                encoder = encoders.open_encoder(args.out, fps, size)
            before = time.time()
            encoder.add(rgba)
            encoder_seconds += time.time() - before
            progress.step()
        if encoder is None:
            raise FbrecError("%s: no frames in the range asked for" % args.dir)
        before = time.time()
        encoder.finish()
        encoder_seconds += time.time() - before
    except BaseException:
        if encoder is not None:
            encoder.abandon()
        raise
    elapsed = time.time() - started
    seconds = progress.done / fps
    progress.finish(", %.1fx real time" % (seconds / max(elapsed, 1e-9)))
    return {"frames": progress.done, "size": size, "seconds": seconds, "elapsed": elapsed,
            "module": timeline.module_seconds, "encoder": encoder_seconds}


def _pictures(timeline, fps, start, stop, follow):
    k = 0
    settled = not follow
    while True:
        t = start + k / fps
        if stop is not None and t > stop + 1e-9:
            return
        writing = not settled and writer_holding(timeline.directory)
        if not writing and not settled:
            # The writer has let go: what it wrote last, the final head file among it, was on
            # disk before the lock was free; frames from here on go by that.
            timeline.refresh()
            settled = True
        # The head file keeps whole seconds, so the time of a file settles only as the
        # recording grows on: a growing recording is followed a little behind its end.
        if t > timeline.duration + 1e-9 - (FOLLOW_LAG_SECONDS if writing else 0):
            if not writing:
                return
            time.sleep(FOLLOW_POLL_SECONDS)
            timeline.refresh()
            continue
        picture = timeline.picture(t)
        k += 1
        if picture is not None:
            yield picture
