"""fbrec index DIR: builds, checks or extends the keyframe index beside a recording; with
--text, the text catalogue of a folder of recordings (fbrec.cli.textjobs)."""

from __future__ import absolute_import, division

import json
import os

from fbrec import keyframes, layout
from fbrec.cli import console
from fbrec.errors import FbrecError, UsageError


def add_parser(subparsers):
    parser = subparsers.add_parser(
        "index", help="make seeking fast: build or check a recording's keyframe index",
        description="Builds the keyframe index beside a recording (DIR/%s), which lets "
                    "snapshot, export, view and web start anywhere without playing from the "
                    "first file, or checks it against every file and brings it up to date. "
                    "Other commands build it on first need." % keyframes.INDEX_DIR)
    parser.add_argument("dir", metavar="DIR", help="the recording's directory; with --text, a "
                        "recording or a folder of them")
    parser.add_argument("--every", type=console.positive_seconds, metavar="SECONDS",
                        help="time between keyframes (default: the index's own, else %d)"
                             % keyframes.DEFAULT_SECONDS)
    parser.add_argument("--text", action="store_true",
                        help="instead, read the text on screen over time into DIR/%s, which "
                             "fbrec search searches (needs Debian's tesseract-ocr); only "
                             "recordings new or changed since are read" % layout.TEXT_NAME)
    parser.add_argument("--workers", type=console.count, metavar="N",
                        help="with --text, recordings read at once, one process each "
                             "(default: one per core)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="with --text, read the recordings as tasks on the Dask distributed "
                             "cluster whose scheduler is at ADDRESS (tcp://HOST:PORT), one task "
                             "a recording; its workers must see DIR at the same path "
                             "(pip install \".[cluster]\")")
    parser.add_argument("--json", action="store_true", help="print the summary as JSON")
    parser.set_defaults(run=run)
    return parser


def run(args):
    if args.text:
        return _run_text(args)
    for given, option in ((args.workers, "--workers"), (args.scheduler, "--scheduler")):
        if given is not None:
            raise UsageError("%s: only with --text" % option)
    index = keyframes.open_index(args.dir, seconds=args.every, verify=True,
                                 report=console.note)
    if index.unsaved:
        raise FbrecError("%s: the index is not written" % args.dir)
    summary = {"index": index.folder, "keyframes": len(index.keyframes),
               "every_files": index.interval,
               "every_seconds": index.interval * index.reader.seconds / max(index.reader.count, 1),
               "files": index.reader.count, "bytes": index.stored_bytes()}
    if args.json:
        print(json.dumps(summary, sort_keys=True))
    else:
        print("%(index)s: %(keyframes)d keyframes, at least %(every_files)d files apart "
              "(%(every_seconds)g s) over %(files)d files, %(bytes)d bytes" % summary)
    return 0


def _run_text(args):
    from fbrec.cli import textjobs
    if args.every is not None:
        raise UsageError("--every: not with --text")
    if args.scheduler is not None and args.workers is not None:
        raise UsageError("--workers: not with --scheduler (the cluster has its own workers)")
    if not os.path.isdir(args.dir):
        raise FbrecError("%s: no such directory" % args.dir)
    workers = args.workers or textjobs.default_workers()
    path, read, taken, kept, failed = textjobs.build(args.dir, workers, console.note,
                                                     args.scheduler)
    summary = {"catalogue": path, "read": read, "taken": taken, "kept": kept,
               "failed": len(failed)}
    if args.json:
        print(json.dumps(summary, sort_keys=True))
    elif path is not None:
        print("%(catalogue)s: %(read)d recordings read (%(taken)d of them as record --text "
              "read them), %(kept)d unchanged kept, %(failed)d failed" % summary)
    return 1 if failed else 0
