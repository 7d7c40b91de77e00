"""fbrec info DIR: what a recording holds, and whether its chunks chain up."""

from __future__ import absolute_import, division, print_function

import json

from fbrec.cli import PASSED_OVER_STATUS, console
from fbrec.cli.cmd_verify import summary as digests_summary
from fbrec.marks import shown_text
from fbrec.summary import inspect


def add_parser(subparsers):
    p = subparsers.add_parser(
        "info", help="tell what a recording holds, and check it",
        description="Reads every file of the recording DIR and tells its frame size; its files "
                    "(present, missing, damaged); its clock (each file's recorded time, or, "
                    "without a times file, the head's seconds spread evenly over the files); "
                    "when it started (UTC) and how long it lasts; the parts it was joined "
                    "from (fbrec cat); how many screen updates it holds and how often; when the screen changed and where it stood idle; its "
                    "markers; its bytes and tiles, the stream's padding and stray tiles, and "
                    "the black borders of its last picture. It checks that each file follows on from the one "
                    "before (a break names both), and its files against their digests (fbrec verify). "
                    "Exit status 3 when a file is missing or "
                    "damaged, the head file is wrong, a file does not follow on, the times do "
                    "not fit the files, a file's update starts are not where the times file "
                    "says, markers could not be read, or a file does not match its digest.")
    p.add_argument("directory", metavar="DIR")
    p.add_argument("--json", action="store_true", help="one JSON object on stdout")
    console.add_idle_option(p)
    p.set_defaults(run=run)


def _table(report):
    head = report["head"]
    frame = report["frame"]
    edges = report["black_edges"]
    last = head["first"] + report["files"] - 1
    rows = [
        ("recording", report["directory"]),
        ("frame", "%dx%d" % tuple(frame) if frame else "unknown (no readable file)"),
        ("files", "%d.out to %d.out: %d played, %d missing, %d damaged"
         % (head["first"], last, report["present"], len(report["missing"]),
            report["files"] - report["present"] - len(report["missing"]))
         if report["files"] else "none"),
        ("clock", _clock(report)),
        ("start", report["start_utc"] + " UTC" if report["start_utc"] else "unknown"),
        ("duration", "%.3f s (head file: %d s)" % (report["duration"], head["seconds"])),
        ("updates", "%d started (first-tile bit)" % report["updates"]),
        ("rate", "%.2f updates/s, %.2f files/s over the duration"
         % (report["rate"], report["file_rate"])),
        ("activity", _activity(report["activity"], report["idle_threshold"])),
        ("markers", _markers(report["markers"])),
        ("segments", _segments(report["segments"])),
        ("stream", "%d bytes" % report["stream_bytes"]),
        ("tiles", "%d changed (each counted once per file)" % report["tiles"]),
        ("padding", "%d padding words (block ends)" % report["padding"]),
        ("out of grid", "%d records" % report["out_of_grid"]),
        ("black edges", "left %(left)d, right %(right)d, top %(top)d, bottom %(bottom)d" % edges
         if edges else "-"),
        ("chain", "ok" if report["chain_ok"] else "BROKEN"),
        ("digests", digests_summary(report["digests"])),
    ]
    width = max(len(k) for k, _ in rows)
    lines = ["%s  %s" % (k.ljust(width), v) for k, v in rows]
    lines += ["  %s" % p for p in report["head_problems"]]
    if report["markers_problem"]:
        lines.append("  %s" % shown_text(report["markers_problem"]))
    lines += ["  %s: %s" % (p["file"], p["problem"]) for p in report["problems"]]
    lines += ["  %s" % p for p in report["flag_problems"]]
    if report["unlisted"]:
        lines.append("  (the last %d files were written after the head file's last rewrite)"
                     % report["unlisted"])
    if report["leftover_temporaries"]:
        lines.append("  (left by an interrupted writer, not part of the recording: %s)"
                     % " ".join(report["leftover_temporaries"]))
    return "\n".join(lines)


def _clock(report):
    if report["clock"] == "recorded":
        text = "recorded time of every file (times file)"
        if report["torn_time_bytes"]:
            text += "; %d torn bytes at its end ignored" % report["torn_time_bytes"]
        return text
    if report["times_problem"]:
        return "even spread over the head's seconds: %s" % report["times_problem"]
    return "even spread over the head's seconds (no times file)"


SHOWN_SPANS = 8
SHOWN_MARKERS = 20


def _activity(activity, threshold):
    spans = activity["spans"]
    parts = ["%.1f-%.1f s" % (s["from"], s["to"]) for s in spans[:SHOWN_SPANS]]
    if len(spans) > SHOWN_SPANS:
        parts.append("... %d spans more" % (len(spans) - SHOWN_SPANS))
    return "%d span%s with changes (%s), %d idle gaps of %g s or more, %.1f s idle" % (
        len(spans), "" if len(spans) == 1 else "s", ", ".join(parts), len(activity["idle"]), threshold, activity["idle_seconds"])


def _markers(markers):
    if not markers:
        return "none"
    parts = ["%.3f s %s" % (m["at"], shown_text(m["text"])) for m in markers[:SHOWN_MARKERS]]
    if len(markers) > SHOWN_MARKERS:
        parts.append("... %d more (--json lists them all)" % (len(markers) - SHOWN_MARKERS))
    return "; ".join(parts)


def _segments(segments):
    if not segments:
        return "one (not joined)"
    parts = ["%.3f s %s (started %s)" % (s["at"], shown_text(s["name"]),
                                         s["start_utc"] + " UTC" if s["start_utc"] else "unknown")
             for s in segments[:SHOWN_MARKERS]]
    if len(segments) > SHOWN_MARKERS:
        parts.append("... %d more (--json lists them all)" % (len(segments) - SHOWN_MARKERS))
    return "%d joined: %s" % (len(segments), "; ".join(parts))


def run(args):
    report = inspect(args.directory, idle=args.idle)
    print(json.dumps(report, sort_keys=True) if args.json else _table(report))
    ok = report["chain_ok"] and not report["head_damaged"] and not report["times_problem"] \
        and not report["markers_problem"] and not report["flag_problems"] \
        and report["digests"]["status"] != "mismatch"
    return 0 if ok else PASSED_OVER_STATUS
