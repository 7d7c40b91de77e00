"""fbrec search QUERY [ROOT]: the moments whose screen showed the words, from the text
catalogue that `fbrec index --text ROOT` keeps (fbrec.textcatalogue)."""

from __future__ import absolute_import, division, print_function

import json

from fbrec import textcatalogue
from fbrec.account import utc_text
from fbrec.cli import console, textjobs
from fbrec.errors import FbrecError

try:
    from urllib.parse import quote
except ImportError:  # pragma: no cover
    from urllib import quote

# As grep: found, not found; trouble is 2 (a malformed query, an unusable catalogue).
FOUND_STATUS, NOT_FOUND_STATUS, TROUBLE_STATUS = 0, 1, 2


def add_parser(subparsers):
    p = subparsers.add_parser(
        "search", help="find the moments where words were on the screen",
        description="Prints every line of text that showed the words, in the recordings under "
                    "ROOT (a recording or a folder of them, default .): the recording, the time "
                    "from its start and in UTC, the line, and the address of that moment in "
                    "fbrec web. QUERY is full-text: words (all of them), \"a phrase\", prefix*, "
                    "OR, NOT, NEAR(a b). Searches what `fbrec index --text ROOT` read; "
                    "recordings new or changed since are named. Exit status 0 when found, 1 "
                    "when not, 2 on trouble, as grep.")
    p.add_argument("query", metavar="QUERY", help="the words to find")
    p.add_argument("root", metavar="ROOT", nargs="?", default=".",
                   help="a recording or a folder of them (default: .)")
    p.add_argument("--web", default="http://127.0.0.1:8080", metavar="URL",
                   help="where fbrec web serves ROOT, for the addresses printed "
                        "(default http://127.0.0.1:8080)")
    p.add_argument("--json", action="store_true", help="print each hit as a line of JSON")
    p.add_argument("--limit", type=console.count, metavar="N",
                   help="print the first N hits only, and say how many there are")
    p.set_defaults(run=run)


def run(args):
    try:
        return _search(args)
    except FbrecError as e:
        if not hasattr(e, "status"):  # a usage error keeps its own, the same 2
            e.status = TROUBLE_STATUS
        raise


def _search(args):
    textcatalogue.check_query(args.query)
    stored = textcatalogue.open_catalogue(args.root, report=console.note)
    if stored is None:
        raise FbrecError("%s: no usable text catalogue; fbrec index --text %s builds it"
                         % (args.root, args.root))
    try:
        _name_stale(args.root, stored)
        found = 0
        for _, name, start, end, rect, text, words in stored.search(args.query, console.note,
                                                                    limit=args.limit):
            found += 1
            start_utc = stored.recordings.get(name, (None, None))[1]
            hit = {"recording": name, "seconds": round(start, 3), "until": round(end, 3),
                   "utc": utc_text(start_utc + start) if start_utc is not None else None,
                   "text": text, "rect": list(rect),
                   "link": "%s/play/%s?t=%.3f" % (args.web.rstrip("/"), quote(name), start)}
            if args.json:
                print(json.dumps(hit, sort_keys=True))
            else:
                print("%s\t%.3f s\t%s\t%s\t%s" % (name, start, hit["utc"] or "-", text,
                                                  hit["link"]))
        total = found
        if args.limit is not None and found == args.limit:
            total = stored.count(args.query)  # --limit 0: the count alone
            if total > found:
                console.note("the first %d of %d hits; a larger --limit shows more"
                             % (found, total))
        return FOUND_STATUS if total else NOT_FOUND_STATUS
    finally:
        stored.close()


def _name_stale(root, stored):
    found = textjobs.recordings(root)
    kept, wanted = textjobs.stale(found, stored)
    for name in sorted(wanted):
        console.note("%s: %s since the text was read; fbrec index --text %s reads it" % (
            name, "changed" if name in stored.recordings else "new", root))
